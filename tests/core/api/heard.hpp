#pragma once
// The events a façade operation sent, with what the fixture's lines leave out of a canvas
// change: its canvas, revision, origin and op id ("canvas_changed prj_1 cnv_2 r3 you op7";
// "-" for each that is null).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/scope.hpp"
#include "tests/support/await.hpp"

namespace quorvella_test {

// Awaits a façade coroutine as the command layer does: one task under the origin "you".
template <class T>
T as_you(quorvella_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  // The scope's task needs a value it can make empty: an answer has none.
  auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  return std::move(
      *await(rt.executor(), quorvella_core::sync::scope(quorvella_core::sync::you, held(std::move(task)))));
}

class Heard {
 public:
  explicit Heard(const quorvella_core::hub::Hub& hub) : rx_(hub.subscribe()) {}

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto got = rx_.try_recv()) {
      const auto* event = std::get_if<quorvella_core::hub::AppEvent>(&*got);
      if (event == nullptr) continue;
      const auto v = quorvella_core::hub::to_json(*event);
      const auto& o = v.as_object();
      std::string line(event->type());
      auto text = [&](const char* key) -> std::string {
        const auto* f = o.if_contains(key);
        if (f == nullptr || f->is_null()) return "-";
        if (f->is_string()) return std::string(f->as_string());
        return quorvella_base::json::write(*f);
      };
      if (o.contains("project_id")) line += " " + text("project_id");
      if (o.contains("run_id")) line += " " + text("run_id");
      if (event->type() == "canvas_changed") {
        line += " " + text("canvas_id") + " r" + text("revision") + " " + text("origin") + " " + text("op_id");
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> rx_;
};

}  // namespace quorvella_test

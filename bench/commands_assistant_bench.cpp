// The chat reads through the page's dispatcher: `messages` and `chat_work` of one chat of 2,000
// messages with 500 turns of 10 steps, each call matched, decoded, run on the blocking pool and
// written as the page gets it, against `api::messages` and `api::chat_work` with the same JSON
// writing on the caller's thread.
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app/startup/core.hpp"
#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/long_chat.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/chats.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace api = quorvella_core::api;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;

constexpr const char* seed = quorvella_bench::long_chat_seed;

// One call through the dispatcher, waited for: the answer's text as the page receives it.
std::string through(commands::Dispatcher& d, std::string_view name, const boost::json::value& payload) {
  std::promise<std::pair<bool, std::string>> done;
  auto got = done.get_future();
  d.invoke(name, payload, platform::PageCallback([&done](bool ok, std::string text) {
             done.set_value({ok, std::move(text)});
           }));
  auto [ok, text] = got.get();
  if (!ok) throw std::runtime_error(std::string(name) + ": " + text);
  return text;
}

// The answer written as the dispatcher writes it, here on the caller's thread.
template <class T>
std::string written(const api::Answer<T>& got) {
  const commands::JsonAnswer reply = commands::as_reply(got);
  if (!reply) throw std::runtime_error(reply.error().text);
  return quorvella_base::json::write(reply.value());
}

}  // namespace

int main() {
  qb::Scratch scratch("commands_assistant");
  auto d = qb::seeded_db(scratch.path() / "quorvella.db", seed);
  quorvella_core::runtime::Runtime rt;
  auto core = std::make_shared<const api::Core>(
      api::Core{d, quorvella_core::hub::Hub(),
                quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), nullptr,
                scratch.path() / "films", quorvella_core::variants::start(d, 0), false, nullptr, nullptr, &rt});
  platform::State state;
  std::shared_ptr<quorvella_core::runtime::Runtime> shared_rt(std::shared_ptr<void>(), &rt);
  state.manage(std::make_shared<quorvella_app::Core>(
      quorvella_app::Core{std::make_shared<quorvella_core::hub::Hub>(core->hub), core, shared_rt}));
  commands::Dispatcher dispatcher(
      rt, [&] { return &state; }, commands::Services{});

  const boost::json::value chat = boost::json::object{{"chatId", "conv_000"}};
  if (through(dispatcher, "messages", chat) != written(api::messages(*core, "conv_000")) ||
      through(dispatcher, "chat_work", chat) != written(api::chat_work(*core, "conv_000"))) {
    throw std::runtime_error("the dispatcher and the façade answer differently");
  }

  constexpr int runs = 61;
  const auto [messages, messages_ref] = qb::medians_in_turns(
      runs, [&] { (void)through(dispatcher, "messages", chat); },
      [&] { (void)written(api::messages(*core, "conv_000")); });
  qb::figure("messages of 2,000 messages through the dispatcher",
             "api::messages and json::write on the caller's thread", {messages, qb::peak_kib()},
             {messages_ref, qb::peak_kib()});
  const auto [work, work_ref] = qb::medians_in_turns(
      runs, [&] { (void)through(dispatcher, "chat_work", chat); },
      [&] { (void)written(api::chat_work(*core, "conv_000")); });
  qb::figure("chat_work of 500 turns of 10 steps through the dispatcher",
             "api::chat_work and json::write on the caller's thread", {work, qb::peak_kib()},
             {work_ref, qb::peak_kib()});
  return 0;
}

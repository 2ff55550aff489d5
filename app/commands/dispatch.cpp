#include "app/commands/dispatch.hpp"

#include <boost/json.hpp>

#include "app/commands/start.hpp"
#include "app/startup/quit.hpp"
#include "core/api/films.hpp"
#include "core/api/sentence.hpp"
#include "app/startup/core.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/view/view.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace api = quorvella_core::api;

namespace {

template <class T>
void give(platform::Answer& answer, const api::Answer<T>& got) {
  if (!got) {
    answer.error(got.error().text);
    return;
  }
  json::array out;
  for (const auto& item : got.value()) out.push_back(to_json(item));
  answer.value(out);
}

void give(platform::Answer& answer, const Answer& got) {
  if (got) {
    answer.value(got.value());
  } else {
    answer.error(got.error());
  }
}

}  // namespace

StartDispatcher::StartDispatcher(std::function<platform::State*()> state, std::function<void(int)> exit)
    : state_(std::move(state)), exit_(std::move(exit)) {}

void StartDispatcher::invoke(std::string_view command, const json::object& args, platform::Answer answer) {
  if (command == "flushed") {
    if (FLUSHING.load()) exit_(0);
    answer.value(nullptr);
    return;
  }
  using Simple = json::value (*)();
  static const std::pair<std::string_view, Simple> simple[] = {
      {"account_state", account_state}, {"workspaces", workspaces},   {"sync_status", sync_status},
      {"update_state", update_state},   {"media_here", media_here},   {"bring_ask", bring_ask},
      {"bring_opened", bring_opened},   {"keychain_status", keychain_status}};
  for (const auto& [name, read] : simple) {
    if (command == name) {
      answer.value(read());
      return;
    }
  }
  if (command == "bring_answer") {
    const json::value* yes = args.if_contains("yes");
    give(answer, bring_answer(yes != nullptr && yes->is_bool() && yes->get_bool()));
    return;
  }
  if (command == "bring_one" || command == "bring_retry") {
    give(answer, command == "bring_one" ? bring_one() : bring_retry());
    return;
  }
  platform::State* state = state_();
  const std::shared_ptr<Core> registered = state != nullptr ? state->get<Core>() : nullptr;
  if (!registered || !registered->engines || !registered->runtime) {
    answer.error(std::string(not_ready));
    return;
  }
  const std::shared_ptr<const api::Core> core = registered->engines;
  quorvella_core::runtime::BlockingPool* pool = &registered->runtime->blocking();
  auto shared = std::make_shared<platform::Answer>(std::move(answer));
  if (command == "project_cards" || command == "list_projects") {
    const bool cards = command == "project_cards";
    pool->submit([core, shared, cards] {
      if (cards) {
        give(*shared, api::project_cards(*core));
      } else {
        give(*shared, api::list_projects(*core));
      }
    });
    return;
  }
  if (command == "get_view_state") {
    pool->submit([core, shared] {
      auto got = quorvella_core::view::get(core->db);
      if (got) {
        shared->value(got.value());
      } else {
        shared->error(api::e(got.error()));
      }
    });
    return;
  }
  if (command == "patch_view_state") {
    const json::value* patch = args.if_contains("patch");
    if (patch == nullptr || !patch->is_object()) {
      shared->error("malformed command: \"patch\" must be an object");
      return;
    }
    pool->submit([core, shared, changes = patch->get_object()] {
      quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        auto done = quorvella_core::view::patch(core->db, changes);
        if (done) {
          shared->value(nullptr);
        } else {
          shared->error(api::e(done.error()));
        }
      });
    });
    return;
  }
  shared->error(std::string(not_available));
}

void StartDispatcher::invoke_bytes(std::string_view, const platform::Headers&, std::string, platform::Answer answer) {
  answer.error(std::string(not_available));
}

}  // namespace quorvella_app::commands

// One film tool call: the running guard, read or write, the edit right and the ledger of a
// write, the tool, and the ledger's completion.
#include <array>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/film/film.hpp"
#include "core/film/queued.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/tools.hpp"
#include "core/sharing/rights.hpp"
#include "core/store/hash.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::film {

namespace asio = boost::asio;
namespace json = boost::json;
namespace reservation = repo::tools::reservation;

namespace {

struct Tool {
  std::string_view name;
  bool write;
  tools::Handler handler;
};

// The tools this film carries out. A name matches byte for byte; any other is unknown.
constexpr std::array<Tool, 29> tool_table{{
    {"list_runs", false, tools::list_runs},
    {"read_file", false, tools::read_file},
    {"view_file", false, tools::view_file},
    {"list_files", false, tools::list_files},
    {"view_images", false, tools::view_images},
    {"list_assets", false, tools::list_assets},
    {"list_scenes", false, tools::list_scenes},
    {"read_canvas", false, tools::read_canvas},
    {"search_chats", false, tools::search_chats},
    {"get_generator", false, tools::get_generator},
    {"get_project_context", false, tools::get_project_context},
    {"like_image", true, tools::like_image},
    {"propose_prompt", true, tools::propose_prompt},
    {"present_options", true, tools::present_options},
    {"add_reference", true, tools::add_reference},
    {"set_generator", true, tools::set_generator},
    {"generate", true, tools::generate},
    {"add_note", true, tools::add_note},
    // The library and the Brief.
    {"create_scenes", true, tools::library_write},
    {"create_assets", true, tools::library_write},
    {"add_variants", true, tools::library_write},
    {"lock_image", true, tools::library_write},
    {"update_brief", true, tools::library_write},
    // The video tools.
    {"view_video", false, tools::view_video},
    {"scene_cast", false, tools::scene_cast},
    {"list_videos", false, tools::list_videos},
    {"get_video_draft", false, tools::get_video_draft},
    {"set_video_draft", true, tools::set_video_draft},
    {"propose_video_prompt", true, tools::propose_video_prompt},
}};

const Tool* tool_named(std::string_view name) {
  for (const Tool& t : tool_table) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

constexpr std::string_view interrupted =
    "This film action may already have happened, but its result was interrupted. Inspect the film before trying a "
    "new action.";

}  // namespace

namespace {

// The running part of a call: the tool, after the edit right and the ledger for a write.
// `reserved` tells whether the ledger now holds the call as pending.
asio::awaitable<Result<json::value>> run_call(const Film& f, const tools::Call& call, bool& reserved) {
  const Tool* tool = tool_named(call.operation);
  if (!tool) co_return Error::rejected(fmt::format("unknown tool {}", call.operation));
  if (tool->write) {
    // The edit right before the ledger, and the ledger before the tool reads its arguments, so
    // a write refused for an argument has already reserved its call id.
    // The hash off the writer's lane; the right and the reservation in one unit on the writer.
    const std::string hash = call.call_id ? store::hash(quorvella_base::json::sorted(call.args)) : std::string();
    auto guard = [&]() -> Result<std::optional<json::value>> {
      using Seen = std::optional<repo::tools::ToolReservation>;
      BOOST_OUTCOME_TRY(Seen reserving, f.db().atomic([&](db::Tx& tx) -> Result<Seen> {
        BOOST_OUTCOME_TRY(sharing::may_edit_on(tx.connection(), call.scope.project));
        if (!call.call_id) return Seen();
        BOOST_OUTCOME_TRY(auto r, repo::tools::reserve_tool_call(tx, call.scope.project, call.scope.chat,
                                                                 call.scope.turn, *call.call_id, call.operation, hash));
        return Seen(std::move(r));
      }));
      if (!reserving) return std::nullopt;
      auto& seen = *reserving;
      if (std::holds_alternative<reservation::Reserved>(seen)) {
        reserved = true;
        return std::nullopt;
      }
      if (auto* done = std::get_if<reservation::Completed>(&seen)) return std::move(done->result);
      return Error::rejected(std::string(interrupted));
    };
    Result<std::optional<json::value>> guarded = co_await queued(f.writes(), guard);
    if (!guarded) co_return std::move(guarded).error();
    if (guarded.value()) co_return std::move(*guarded.value());
  }
  Result<json::value> out = co_await tool->handler(f, call);
  if (out) sort_keys(out.value());
  co_return out;
}

}  // namespace

asio::awaitable<Result<json::value>> Film::call_tool(std::string token, TokenInfo scope, std::string operation,
                                                     std::optional<std::string> call_id, json::value args) {
  Running held = running(token);
  const tools::Call call{std::move(token), std::move(scope), std::move(operation), std::move(call_id),
                         std::move(args)};
  bool reserved = false;
  Result<json::value> out = co_await run_call(*this, call, reserved);

  // The ledger's completion and the event-log row in one job and one commit: a burst of calls
  // queues for the one writer, and each job of a call waits its turn there.
  auto finish = [&]() -> Result<void> {
    return db_.atomic([&](db::Tx& tx) -> Result<void> {
      if (reserved && out) {
        // What the tool did stands: a failed completion leaves the row pending, so the call id is
        // refused as interrupted from now on and the tool never runs twice under it; answering
        // the failure instead would have the model ask again under a new id for something done.
        // One statement: a failed one undoes only itself, and the event-log row still goes in.
        Result<void> completed =
            repo::tools::complete_tool_call(tx, call.scope.project, call.scope.chat, *call.call_id, out.value());
        if (!completed) {
          spdlog::error("film tools: couldn't store the result of {} ({}): {}", call.operation, *call.call_id,
                        completed.error());
        }
      }
      repo::settings::log_event(tx, call.scope.project, "tool_call",
                                call.call_id ? std::optional<std::string_view>(*call.call_id) : std::nullopt,
                                json::object{{"ok", static_cast<bool>(out)}, {"tool", call.operation}});
      return success();
    });
  };
  Result<void> finished = co_await queued(writes_, finish);
  if (!finished) spdlog::error("film tools: couldn't finish {}: {}", call.operation, finished.error());
  co_return out;
}

asio::awaitable<Result<json::value>> Film::call(std::string token, std::string operation,
                                                std::optional<std::string> call_id, json::value args) {
  std::optional<TokenInfo> info = lookup(token);
  if (!info) co_return Error::rejected("Agent tool scope expired");
  co_return co_await call_registered(std::move(token), std::move(*info), std::move(operation), std::move(call_id),
                                     std::move(args));
}

asio::awaitable<Result<json::value>> Film::call_registered(std::string token, TokenInfo scope, std::string operation,
                                                           std::optional<std::string> call_id, json::value args) {
  hub_.send(hub::events::AssistantActivity{scope.project, scope.chat, std::string(activity(operation))});
  // A task's value must be default-constructible; a `Result` isn't.
  auto held = [](asio::awaitable<Result<json::value>> t) -> asio::awaitable<std::optional<Result<json::value>>> {
    co_return co_await std::move(t);
  };
  Result<json::value> out = *co_await sync::scope(
      sync::assistant, held(call_tool(std::move(token), std::move(scope), operation, call_id, std::move(args))));
  co_return out;
}

Result<std::string> Film::card(std::string_view project, std::string_view chat, const json::value& block) const {
  BOOST_OUTCOME_TRY(auto id, repo::chats::add_message(db_, chat, "card", block));
  announce(project, chat, id);
  return id;
}

void Film::announce(std::string_view project, std::string_view chat, const std::optional<std::string>& message) const {
  if (message) hub_.send(hub::events::MessageAdded{std::string(project), std::string(chat), *message});
}

}  // namespace quorvella_core::film

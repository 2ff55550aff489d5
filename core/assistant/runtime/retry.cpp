// Retrying a turn: the chat's last operator turn sent again as a further attempt of the same
// root, told which film actions earlier attempts completed, refused while one's outcome is unknown.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/tools.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;

std::string id_of(const object& o, std::string_view key = "id") {
  const value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::int64_t> frame_of(const value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<UserTurn>> last_turn_from_chat(const db::Db& db, std::string_view chat_id) {
  BOOST_OUTCOME_TRY(auto messages, repo::chats::messages(db, chat_id));
  const repo::chats::Message* last = nullptr;
  for (const auto& m : messages) {
    if (m.role == "user") last = &m;
  }
  if (last == nullptr) return std::optional<UserTurn>{};
  UserTurn turn;
  const object* content = last->content.if_object();
  if (content) {
    if (const value* text = content->if_contains("text"); text && text->is_string()) turn.text = text->get_string();
  }
  const value* attachments = content ? content->if_contains("attachments") : nullptr;
  if (attachments && attachments->is_array()) {
    for (const value& a : attachments->get_array()) {
      const object* block = a.if_object();
      const value* kind_at = block ? block->if_contains("kind") : nullptr;
      if (!kind_at || !kind_at->is_string()) continue;
      const std::string_view kind = kind_at->get_string();
      if (kind == "upload") {
        turn.uploads.push_back(id_of(*block));
      } else if (kind == "image") {
        const value* focus = block->if_contains("focus");
        if (focus && focus->is_bool() && focus->get_bool()) turn.focus_image = id_of(*block);
        else turn.images.push_back(id_of(*block));
      } else if (kind == "file") {
        turn.files.push_back(id_of(*block));
      } else if (kind == "batch") {
        const value* run = block->if_contains("run_id");
        turn.batch_run = run && run->is_string() ? std::optional<std::string>(std::string(run->get_string())) : std::nullopt;
      } else if (kind == "video") {
        VideoAsk ask{id_of(*block), frame_of(block->if_contains("frame")), std::nullopt};
        if (const value* mark = block->if_contains("mark_id"); mark && mark->is_string()) ask.mark_id = std::string(mark->get_string());
        turn.videos.push_back(std::move(ask));
      }
    }
  }
  BOOST_OUTCOME_TRY(auto context, repo::agent::latest_agent_retry_context(db, chat_id));
  if (context) turn.screen = context->screen_text;
  return std::optional<UserTurn>(std::move(turn));
}

Result<std::vector<std::string>> AssistantRuntime::side_effects_for_retry(std::string_view chat,
                                                                          std::string_view root) const {
  BOOST_OUTCOME_TRY(auto done, repo::tools::completed_effects_for_retry(s_->db, chat, root));
  std::vector<std::string> out;
  for (const auto& [tool, result] : done) {
    if (tool != "generate") {
      out.push_back(fmt::format("{} done", tool));
      continue;
    }
    std::string run = "?";
    const object* r = result.if_object();
    const value* kind = r ? r->if_contains("kind") : nullptr;
    const value* inner = r ? r->if_contains("value") : nullptr;
    const object* v = inner ? inner->if_object() : nullptr;
    const value* id = v ? v->if_contains("run_id") : nullptr;
    if (kind && kind->is_string() && kind->get_string() == "json" && id && id->is_string()) run = id->get_string();
    out.push_back(fmt::format("generate created run {}", run));
  }
  return out;
}

asio::awaitable<Result<void>> AssistantRuntime::retry(std::string chat) {
  using namespace std::chrono_literals;
  if (Result<void> quiet = co_await s_->host.wait_for_tools(chat, 3000ms); !quiet) co_return quiet.error();

  struct Plan {
    UserTurn turn;
    std::vector<std::string> effects;
  };
  std::optional<UserTurn> kept = last_turn(chat);
  auto plan = [&]() -> Result<Plan> {
    if (!kept) {
      BOOST_OUTCOME_TRY(kept, last_turn_from_chat(s_->db, chat));
      if (!kept) return Error::rejected("Nothing to retry");
    }
    Plan p{std::move(*kept), {}};
    BOOST_OUTCOME_TRY(auto context, repo::agent::latest_agent_retry_context(s_->db, chat));
    if (context) {
      BOOST_OUTCOME_TRY(auto uncertain, repo::tools::uncertain_effects_for_retry(s_->db, chat, context->root));
      if (!uncertain.empty()) {
        return Error::rejected(fmt::format(
            "A film action may already have happened ({}). Inspect the film, then send a new instruction; this turn "
            "cannot be retried safely.",
            fmt::join(uncertain, ", ")));
      }
      BOOST_OUTCOME_TRY(p.effects, side_effects_for_retry(chat, context->root));
    }
    return p;
  };
  Result<Plan> planned = co_await store::blocking(s_->rt->blocking(), plan);
  if (!planned) co_return planned.error();
  co_return co_await send_inner(chat, std::move(planned.value().turn), std::move(planned.value().effects), false);
}

}  // namespace quorvella_core::assistant::runtime

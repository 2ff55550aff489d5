// The generate tool: a run started within the operator's spending limits, or left waiting for
// the operator's confirmation, and safe to repeat under one call id.
#include <utility>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "base/unicode.hpp"
#include "core/api/generate.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/common/ids.hpp"
#include "core/db/tx.hpp"
#include "core/film/args.hpp"
#include "core/film/composer.hpp"
#include "core/film/film.hpp"
#include "core/film/limits.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/repo/generator.hpp"
#include "core/store/blocking.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"

namespace quorvella_core::film {

namespace json = boost::json;
namespace caps = quorvella_gen::capabilities;

namespace {

constexpr std::string_view started_note = "Started within the operator's auto-approve limit.";
constexpr std::string_view waiting_note =
    "Waiting for the operator to confirm on the card. Don't call generate again for this; end your turn.";
constexpr std::string_view replay_note =
    "This generate already ran; that's its run. Don't call it again; end your turn.";

json::value cost_or_null(const std::optional<double>& cost) { return cost ? json::value(*cost) : json::value(nullptr); }

json::value answer(std::string_view run_id, std::string_view status, const std::optional<double>& cost,
                   std::string_view note) {
  json::object out;
  out.emplace("est_cost_usd", cost_or_null(cost));
  out.emplace("note", note);
  out.emplace("run_id", run_id);
  out.emplace("status", status);
  return json_result(std::move(out));
}

// The run an earlier call under this id made in the film, on the writer, which made it.
Result<std::optional<json::value>> replayed(const db::Db& db, std::string_view project, std::string_view call_id) {
  auto r = db.conn();
  BOOST_OUTCOME_TRY(auto st, r->cached("SELECT id, status, est_cost_usd FROM runs WHERE tool_use_id = ?1 AND "
                                       "project_id = ?2"));
  BOOST_OUTCOME_TRY(st.bind_all(call_id, project));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::nullopt;
  BOOST_OUTCOME_TRY(auto id, st.row().get<std::string>(0));
  BOOST_OUTCOME_TRY(auto status, st.row().get<std::string>(1));
  BOOST_OUTCOME_TRY(auto cost, st.row().get<std::optional<double>>(2));
  return answer(id, status, cost, replay_note);
}

bool has_prompt(const json::value& a) {
  const json::value* settings = args::arg(a, "settings");
  if (!settings) return false;
  const std::optional<std::string> prompt = args::text(*settings, "prompt");
  return prompt && !quorvella_base::unicode::trim(*prompt).empty();
}

}  // namespace

Result<json::value> Film::generate(std::string_view token, std::string_view project, const TurnFlags& flags,
                                   const json::value& a, const std::optional<std::string>& tool_use_id,
                                   std::optional<std::string> chat) const {
  if (tool_use_id) {
    BOOST_OUTCOME_TRY(auto replay, replayed(db_, project, *tool_use_id));
    if (replay) return std::move(*replay);
  }
  const bool prompt = has_prompt(a);

  GenSettings settings;
  const json::value* given = args::arg(a, "settings");
  if (given && given->is_object()) {
    json::object laid = given->get_object();
    const json::value* revision = args::arg(a, "revision");
    laid["revision"] = revision ? *revision : json::value(nullptr);
    BOOST_OUTCOME_TRY(auto state, write_generator(project, laid));
    settings = std::move(state.settings);
  } else {
    BOOST_OUTCOME_TRY(auto state, repo::generator::get_generator(db_, project));
    settings = std::move(state.settings);
  }

  BOOST_OUTCOME_TRY(require_focus(flags.focus, settings, a));
  BOOST_OUTCOME_TRY(offered(settings));
  BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
  const std::optional<double> estimate = caps::estimate_cost(row, settings);
  BOOST_OUTCOME_TRY(const bool account, cloud_gen::is_account(db_, project));
  if (!chat) {
    if (auto info = lookup(token)) chat = std::move(info->chat);
  }
  const Ask ask{prompt, estimate, flags.auto_started, flags.retry};
  const api::Core* core = this->core();

  // Two calls deciding at once would each see the other's run not yet made and pass the budget
  // together: the decision and the run it starts are made under one lock, and the turn's mark is
  // claimed, so of the calls racing in one turn one starts.
  BOOST_OUTCOME_TRY(auto decided, read_limits_locked(db_, session_start_, spending_));
  auto& [limits, spending] = decided;
  std::optional<std::string> claimed;
  if (auto_start(ask, limits)) claimed = claim_auto_start(token);
  const bool start = claimed.has_value();

  if (account) {
    if (start && core) {
      // The press waits on the network, so the lock goes meanwhile; its estimate counts as spent
      // until its runs carry the mark.
      spending->pressing += *estimate;
      { auto released = std::move(spending); }
      cloud_gen::PressRequest request;
      request.project_id = std::string(project);
      request.settings = settings;
      request.origin = "assistant";
      request.tool_use_id = tool_use_id;
      request.conversation_id = chat;
      Result<std::vector<std::string>> pressed = cloud_gen::press(api::service_core(*core), request);
      auto after = spending_.locked();
      ++after->changes;
      if (pressed && !pressed.value().empty()) {
        // The service's rows are written as pulled; the mark is this computer's own.
        Result<void> marked = cloud_gen::as_pulled([&]() -> Result<void> {
          return db_.atomic([&](db::Tx& tx) -> Result<void> {
            for (const std::string& id : pressed.value()) {
              BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE runs SET auto_started = 1 WHERE id = ?1", id));
            }
            return success();
          });
        });
        if (!marked) spdlog::error("film tools: couldn't mark the runs of an auto-started press: {}", marked.error());
      }
      after->pressing -= *estimate;
      if (!pressed) {
        give_back_auto_start(token, *claimed);
        return std::move(pressed).error();
      }
      const std::string run_id = pressed.value().empty() ? std::string() : pressed.value().front();
      return answer(run_id, "submitting", estimate, started_note);
    }
    if (claimed) give_back_auto_start(token, *claimed);
    { auto released = std::move(spending); }
    // A card's run holds the call id in a unique column; a call without one gets its own.
    const std::string call_id = tool_use_id ? *tool_use_id : common::new_id("call");
    cloud_gen::Core service = core ? api::service_core(*core) : cloud_gen::Core(db_);
    BOOST_OUTCOME_TRY(auto run_id, cloud_gen::card(service, project, settings, call_id, chat));
    return answer(run_id, "awaiting_confirm", estimate, waiting_note);
  }

  // A run that waits for the operator counts nothing: only a start is made under the lock.
  if (!start) {
    auto released = std::move(spending);
  }
  runs::RunRequest request;
  request.tool_use_id = tool_use_id;
  request.project_id = std::string(project);
  request.origin = "assistant";
  request.settings = settings;
  request.start = start;
  request.auto_started = start;
  Result<std::string> made = runner_.create(request);
  if (start) {
    ++spending->changes;
    auto released = std::move(spending);
  }
  if (!made) {
    if (claimed) give_back_auto_start(token, *claimed);
    return std::move(made).error();
  }
  {
    auto w = db_.conn();
    BOOST_OUTCOME_TRY(w->execute("UPDATE runs SET conversation_id = ?2 WHERE id = ?1", made.value(), chat));
  }
  return answer(made.value(), start ? "submitting" : "awaiting_confirm", estimate, start ? started_note : waiting_note);
}

}  // namespace quorvella_core::film

namespace quorvella_core::film::tools {

ToolTask generate(const Film& f, const Call& call) {
  // One blocking job of its own, outside the film's write queue: a press waits on the service.
  auto job = [&]() -> Result<json::value> {
    // The chat of the call's lookup: a host that exits meanwhile revokes the token, and the run
    // must still reach the chat that asked for it.
    return f.generate(call.token, call.scope.project, call.scope.flags, call.args, call.call_id, call.scope.chat);
  };
  co_return co_await store::blocking(f.pool(), job);
}

}  // namespace quorvella_core::film::tools

#pragma once
// Generate presses of films in an account: the program writes the press's runs itself, under the
// ids the generation service derives from the press's intent and with the origin "pull" (so they
// never enter the outbox), sends one POST /v1/generations, and turns the answer into accepted,
// refused (rows undone, one sentence) or unknown (rows kept, being checked). Beside it: the
// service's refusals and the daily-limit memory, cancelling a press, and the watcher of presses
// the service never echoed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/hub/hub.hpp"
#include "core/routing/request.hpp"
#include "core/routing/routing.hpp"
#include "core/runs/runner.hpp"
#include "core/runs/service_run.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/service.hpp"
#include "core/sync/worker_state.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_core::cloud_gen {

using quorvella_gen::models::GenSettings;
using routing::Resp;
using routing::RespOrStop;
using routing::Stop;

// The sync engine as the presses use it: its authenticated request, its status and a poke that
// makes the sync loop pull soon.
using Engine = sync::worker::Service;

// The parts of the core context these operations use. `sync` is none with sync off; signed out
// or without it every press refuses as offline.
struct Core {
  explicit Core(db::Db database) : db(std::move(database)) {}

  db::Db db;
  std::filesystem::path folder;  // the films folder: the key of the limit memory and the routing cache
  hub::Hub hub;
  runtime::Runtime* runtime = nullptr;
  std::optional<runs::Runner> runner;
  std::shared_ptr<Engine> sync;

  bool signed_in() const { return sync && sync->signed_in(); }
  // Signed out there is no server to ask for the routing: the table stays as it was.
  routing::Context routing() const { return {folder, hub, runtime, signed_in() ? sync : nullptr}; }
  void notify(std::string_view run_id, std::string_view project_id) const;
};

using sync::worker::offline_text;
using sync::worker::saving_text;
inline constexpr std::string_view checking_text = "Checking whether it started\u2026";

// ---- the press ----

struct PressRequest {
  std::optional<double> accept_price;  // USD, after a "price_changed:" refusal
  std::string project_id;
  GenSettings settings;
  std::string origin;  // "user" or "assistant"
  std::optional<std::string> scene_id;  // none: the person's active scene
  std::optional<std::string> intent;    // none: a fresh UUID
  std::optional<std::string> retry_of;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> conversation_id;
};

// The run ids of the press's jobs, job 0 first. Waits for the service from a blocking-pool thread.
Result<std::vector<std::string>> press(const Core& core, const PressRequest& request);
// Records one run awaiting the user's confirmation, for the assistant; its id.
Result<std::string> card(const Core& core, std::string_view project_id, const GenSettings& settings,
                         std::string_view tool_use_id, const std::optional<std::string>& conversation_id);
Result<void> confirm(const Core& core, std::string_view run_id);
Result<std::vector<std::string>> retry(const Core& core, std::string_view run_id,
                                       const std::optional<std::string>& intent, std::optional<double> accept_price);
// Undoes the rows of a refused press (a confirmed card goes back to waiting with `card_settings`).
Result<void> forget(const Core& core, std::string_view project_id, const std::vector<std::string>& run_ids,
                    const std::optional<GenSettings>& card_settings);
// Marks the rows of a press whose answer was lost.
Result<void> unsure(const Core& core, std::string_view project_id, const std::vector<std::string>& run_ids);
// The "refs" of the body: the run's references in position order.
Result<std::vector<boost::json::object>> sent_refs(const db::Conn& c, std::string_view run_id);

// ---- look-ups ----

// Whether the film has an account; no such film is false.
Result<bool> is_account(const db::Conn& c, std::string_view project_id);
using runs::is_service_run;
// The run's intent up to its first "#"; none for a missing run or one without an intent.
Result<std::optional<std::string>> press_of(const db::Conn& c, std::string_view run_id);

// ---- the units that write the rows, each under the origin "pull" ----

struct PressRows {
  std::vector<std::string> run_ids;
  std::string intent;
  bool confirms_card = false;
  GenSettings settings;  // per job
  std::optional<std::string> batch_id;
  std::string project_id;
  std::string origin;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> retry_of;
  std::optional<double> est_cost_usd;  // per job
  std::string scene_id;                // the generation folder
};

// Runs `work` with the origin "pull" forced for this thread.
template <class F>
decltype(auto) as_pulled(F&& work) {
  return sync::forced_origin(sync::pull, std::forward<F>(work));
}

namespace units {
// Each job in one unit of work; the first failure stops it and leaves no row of its job.
Result<void> press(const db::Db& db, const PressRows& rows);
// The card's run and its conversation, in one unit of work.
Result<void> card(const db::Db& db, std::string_view run_id, std::string_view intent, std::string_view project_id,
                  const GenSettings& settings, std::optional<double> est_cost_usd, std::string_view tool_use_id,
                  std::string_view scene_id, const std::optional<std::string>& conversation_id);
// In one unit of work: the card back to waiting, the other runs deleted, only while submitting.
Result<void> forget(const db::Db& db, const std::vector<std::string>& run_ids,
                    const std::optional<GenSettings>& card_settings);
// The rows changed (0 or 1).
Result<int> unsure(const db::Db& db, std::string_view run_id);
}  // namespace units

// ---- refusals, blockers and the daily-limit memory ----

struct Limit {
  std::string text;
  std::string date;  // UTC, ten characters
  std::chrono::steady_clock::time_point at;
};

// How long a remembered limit counts (and never past its UTC day).
inline constexpr std::chrono::seconds limit_life{300};

std::string refusal(const Core& core, std::string_view project_id, std::uint16_t status, const boost::json::value& body);
bool definite(std::uint16_t status, const boost::json::value& body);

struct Blocker {
  std::string kind;
  std::string text;
};
std::optional<Blocker> blocker(const Core& core);
std::string daily_limit_text(std::string_view kind, std::optional<std::uint64_t> limit);
std::string today();
void remember(const std::filesystem::path& folder, std::string_view kind, std::optional<std::string> text);
std::optional<std::string> remembered(const std::filesystem::path& folder, std::string_view kind);

// The clocks the memory reads (monotonic, and UTC for the date); tests put their own.
struct LimitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::string()> date;
};
void set_limit_clock(LimitClock clock);

// ---- waiting, cancelling and the watcher ----

// Runs the engine's request to its end from a thread outside the run-time's workers; elsewhere,
// or without a run-time, the offline sentence.
Result<RespOrStop> block_on(runtime::Runtime* rt, boost::asio::awaitable<RespOrStop> request);

// Cancels a service run's press; failures are sentences for the user.
boost::asio::awaitable<Result<void>> cancel(Core core, std::string run_id);

// What the service said of one press during a pass.
enum class Heard { has_it, abandoned, no_answer };

struct Unanswered {
  std::string project_id;
  std::string run_id;
  std::string intent;  // the press's
  double age = 0;      // seconds
};
// The account films' runs still submitting that the service never echoed, oldest first.
Result<std::vector<Unanswered>> unanswered(const Core& core);

inline constexpr double abandon_age = 120;
inline constexpr double young_age = 5;
inline constexpr std::chrono::seconds watch_pause{10};

// One pass of the watcher: one question per press, then each run settled.
boost::asio::awaitable<Result<void>> check_unanswered(Core core, double abandon_after);
// Starts the watcher on the current run-time; outside one it does nothing.
void start(const Core& core);

}  // namespace quorvella_core::cloud_gen

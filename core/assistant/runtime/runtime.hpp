#pragma once
// The assistant's runtime object: the database, the hub, the agent host supervisor, the
// provider keys in memory and the shared tables through which sessions, turns, titles and Brief
// drafts coordinate. Copies share every table; the configuration is copied.
//
// Lock order: the session table before one session's locks; within a session the current turn
// before the open tool calls. Every other lock is held for one lookup or update, never across a
// wait, a request to the host or a database call — except the current turn, which a step and
// the end of a turn hold across their writes so that no step lands in a turn that has closed.
//
// Functions marked "blocking" do database work and run on the blocking pool, never on a worker.
// Include this only where coroutines are written; it brings in Asio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_fwd.hpp"
#include "base/secret.hpp"
#include "core/assistant/host/supervisor.hpp"
#include "core/assistant/runtime/assistant.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/repo/agent.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::repo::chats {
struct Chat;
}  // namespace quorvella_core::repo::chats

namespace quorvella_core::runs {
class Runner;
}  // namespace quorvella_core::runs

namespace quorvella_core::assistant::runtime {

namespace asio = boost::asio;

// The monotonic clock of sessions' activity; tests put their own, none puts the system's back.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
std::chrono::steady_clock::time_point monotonic_now();

// The system's temporary folder + "quorvella-agent-sessions"; "/tmp" when TMPDIR names no folder.
std::filesystem::path default_sessions_root();

struct Config {
  // Where the agent host keeps the model session files.
  std::filesystem::path sessions_root = default_sessions_root();
  std::optional<std::filesystem::path> host_path;
  std::chrono::milliseconds idle_limit{900'000};
  std::chrono::milliseconds stall_limit{120'000};
  std::chrono::milliseconds abort_wait{3'000};
  std::chrono::milliseconds brief_debounce{1'500};
  std::chrono::milliseconds hello_timeout{5'000};
  std::chrono::milliseconds request_timeout{30'000};

  static Config defaults() { return Config{}; }
};

// How the reads and encodes of a turn's context run: side by side on the blocking pool, or
// each awaited in turn.
enum class Overlap { side_by_side, in_turn };

// What a turn's context is built from.
struct TurnAsk {
  std::string project_id;
  std::string chat_id;
  std::string kind;  // the chat's: "chat" or "development"
  bool first_turn = false;
  // The Brief hash the model has; none when unknown.
  std::optional<std::string> known_brief_hash;
  UserTurn turn;
  // None for a normal send; the film actions earlier attempts completed for a retry.
  std::optional<std::vector<std::string>> retry_effects;
};

// A turn's context with what goes beside it.
struct TurnInputs {
  boost::json::object context;
  // The PDFs the host hands the model as documents: the chat's earlier ones, then this turn's.
  boost::json::array pdfs;
  // Stored with the operator's message, in the order files, uploads, pictures, focus picture,
  // video asks, batch.
  boost::json::array attachments;
  std::vector<repo::agent::PendingAgentNote> notes;
  // The Brief's hash when the model is sent a new Brief.
  std::optional<std::string> brief_hash;
};

// One video ask as the model is shown it, and its attachment block.
struct VideoContext {
  boost::json::value entry;
  boost::json::value block;
};
// `go_on`, when given, is asked before the frame is cut and the poster read; false ends it with
// an error nobody is shown. `may_fetch`, when given, is asked before a poster that isn't here is
// brought from the cloud.
asio::awaitable<Result<VideoContext>> video_context(db::Db db, quorvella_core::runtime::BlockingPool& pool,
                                                    std::string project_id, VideoAsk ask,
                                                    std::function<bool()> go_on = {}, blobs::MayFetch may_fetch = {});

// The chat's last operator message as a turn, with the screen of its latest journal row; none
// when the chat has no operator message. Blocking.
Result<std::optional<UserTurn>> last_turn_from_chat(const db::Db& db, std::string_view chat_id);

// A chat id in the sending set while its send prepares; it leaves when the guard goes.
class Sending {
 public:
  Sending(std::string chat, std::shared_ptr<locks::Locked<std::unordered_set<std::string>>> set)
      : chat_(std::move(chat)), set_(std::move(set)) {}
  ~Sending() {
    if (set_) set_->locked()->erase(chat_);
  }
  Sending(Sending&& o) noexcept = default;
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;
  Sending& operator=(Sending&&) = delete;

 private:
  std::string chat_;
  std::shared_ptr<locks::Locked<std::unordered_set<std::string>>> set_;
};

// A chat's model session, shared by the session table and the tasks of its turns.
struct Session {
  struct OpenCall {
    std::string tool;
    boost::json::value args;
  };

  std::string project_id;
  std::string chat_id;
  std::string provider;
  std::string model;
  std::string key_hash;
  std::string lease;
  std::uint64_t generation = 0;
  locks::Locked<std::optional<std::string>> leaf;
  locks::Locked<std::optional<std::string>> brief_hash;
  locks::Locked<std::chrono::steady_clock::time_point> last_activity{monotonic_now()};
  locks::Locked<std::string> streaming_text;
  locks::Locked<std::map<std::string, std::string>> saved_texts;
  // Held only for a moment, so a run-time worker reading it (the watchdog, Stop) never waits for
  // the disk.
  locks::Locked<std::optional<std::string>> current_turn;
  // Held by a turn's step and end across their database writes: a step lands before the end
  // (which settles it) or finds no turn, never in a turn that has ended.
  std::mutex turn_writes;
  locks::Locked<std::map<std::string, OpenCall>> open_calls;
  locks::Locked<std::set<std::string>> thinking_seen;
  locks::Locked<std::int64_t> last_seq{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> host_invalid{false};
  std::atomic<bool> save_failed{false};
  std::atomic<bool> first_turn{false};

  void touch();
  // What a turn start does to the session: the turn's tables emptied, its flags cleared, the
  // turn made current (`reset_for_turn`), then busy.
  void reset_for_turn(std::string turn_id);
  void begin_turn(std::string turn_id);
};

// A visible work step as handed to the step records.
struct StepRecord {
  std::string icon;
  std::string title;
  std::string state;  // "running", "done" or "failed"
  std::optional<std::string> tool_use_id;
  std::optional<std::string> detail;
};

enum class ErrorClass { usage_limit, rate_limited, auth_expired, crashed, protocol, stuck, other };
std::string_view class_text(ErrorClass c);
std::string_view headline(ErrorClass c);

struct TurnOutcome {
  enum class Kind { done, interrupted, error };
  Kind kind = Kind::done;
  std::string message;
  ErrorClass error_class = ErrorClass::other;

  static TurnOutcome done() { return {}; }
  static TurnOutcome interrupted() { return {Kind::interrupted, {}, ErrorClass::other}; }
  static TurnOutcome error(std::string message, ErrorClass c) { return {Kind::error, std::move(message), c}; }
  std::string_view label() const;
};

// The label and article a provider is worded with ("Anthropic", "an").
std::string_view provider_label(std::string_view provider);
std::string_view provider_article(std::string_view provider);
// The small model a provider's one-off jobs ask, or none.
std::optional<std::string_view> small_model(std::string_view provider);

// The most lines of a queued burst the host-event loop applies in one blocking job.
inline constexpr std::size_t burst_max = 256;

class AssistantRuntime final : public Assistant {
 public:
  // Inside the run-time `rt`, which it keeps. Starts nothing.
  AssistantRuntime(db::Db db, hub::Hub hub, std::shared_ptr<film::Film> film, Config config,
                   quorvella_core::runtime::Runtime& rt);

  const Config& config() const;
  host::Supervisor& host() const;
  const db::Db& db() const;
  hub::Hub& hub() const;
  quorvella_core::runtime::BlockingPool& pool() const;

  // ---- keys and status ----
  void set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) override;
  void set_keychain_refused(std::string_view provider);
  bool has_api_key(std::string_view provider) const override;
  bool keychain_refused(std::string_view provider) const override;
  Result<quorvella_base::Secret> key_for(std::string_view provider, std::string_view model) const;
  struct DefaultModel {
    std::string provider;
    std::string model;
    quorvella_base::Secret key;
  };
  // Blocking.
  Result<DefaultModel> default_model() const;
  bool is_streaming(std::string_view chat) const override;
  std::vector<std::string> streaming_chats() const override;
  bool brief_drafting(std::string_view project) const override;
  // Blocking.
  Result<void> check_api_budget() const;
  // The chats of idle sessions: no turn running and no activity for longer than the idle limit.
  std::vector<std::string> reap_idle() const;
  // The chat's session, if it has one now.
  std::shared_ptr<Session> session_of(std::string_view chat) const;

  // ---- sessions ----
  asio::awaitable<Result<std::shared_ptr<Session>>> session(std::string chat);
  // Blocking.
  Result<void> memory_reset(std::string_view chat);
  asio::awaitable<Result<void>> select_model(std::optional<std::string> chat, std::string provider,
                                             std::string model) override;
  asio::awaitable<Result<boost::json::object>> model_options(std::optional<std::string> chat) override;

  // ---- sending a turn ----
  // Refuses an empty or overlapping send and a reached budget; otherwise the turn is handed to
  // the host, or ended with an outcome the user can read, and the send succeeds.
  asio::awaitable<Result<void>> send(std::string chat, UserTurn turn) override;
  asio::awaitable<Result<void>> send_inner(std::string chat, UserTurn turn,
                                           std::optional<std::vector<std::string>> retry_effects, bool new_message);
  asio::awaitable<Result<void>> prepare_and_send(std::string project_id, std::string chat, std::string kind,
                                                 UserTurn turn, std::optional<std::vector<std::string>> retry_effects,
                                                 bool new_message);
  // The turn's context; posts the Brief's notice when the Brief can't be read.
  asio::awaitable<Result<TurnInputs>> turn_inputs(TurnAsk ask, Overlap how = Overlap::side_by_side) const;
  // Ends the session's turn as stuck once the model stays silent past the stall limit.
  void spawn_watchdog(std::shared_ptr<Session> s);
  // The turn last sent with a recorded message in the chat.
  std::optional<UserTurn> last_turn(std::string_view chat) const;

  // ---- retrying a turn ----
  asio::awaitable<Result<void>> retry(std::string chat) override;
  // One text per film action the root's attempts completed, in call order. Blocking.
  Result<std::vector<std::string>> side_effects_for_retry(std::string_view chat, std::string_view root) const;

  // ---- notes for the next turn ----
  // Queues the run's note in the chat that started it, when one is due. Blocking.
  void note_run(std::string_view run_id);
  // Notes again the assistant's runs changed in the last 30 minutes. Blocking.
  void renote_recent_runs();
  // An operator note for the chat's next turn. Blocking.
  void add_note(std::string_view chat, std::string_view text) override;

  // ---- background, Stop and quitting ----
  // Crashed turns marked and noticed. Blocking; once, before anything is sent.
  Result<void> reconcile_startup();
  // The host-event loop, the idle sweep and the run-change forwarder. Once.
  void start_background(const runs::Runner& runner);
  // Stop: "no assistant running" without a session; returns once the Stop task is started.
  asio::awaitable<Result<void>> interrupt(std::string chat) override;
  // Ends the chat's session, its turn as interrupted, and disposes it in a task of its own.
  void stop(std::string_view chat);
  void stop_project(std::string_view project) override;
  // Every session stopped, then the host asked to shut down in a task of its own.
  void shutdown_all() override;

  // ---- Brief drafting ----
  // Asks for a draft of the film's Brief; requests in quick succession make one draft. Always
  // true: the draft's task decides later whether there is anything to draft.
  bool schedule_brief(std::string_view project) override;
  enum class Drafted { drafted, nothing, overtaken };
  asio::awaitable<Result<Drafted>> draft_brief_inner(std::string project);

  // ---- notices, steps and state ----
  // Blocking.
  void step(Session& s, const StepRecord& record, bool finish) const;
  // Blocking.
  void notice(std::string_view project, std::string_view chat, const boost::json::value& content) const;
  void emit_state(std::string_view project, std::string_view chat, std::string_view state) const;

  // ---- host events and ends of turns ----
  // One event line of the host process `generation`; its writes run on the blocking pool.
  asio::awaitable<void> on_host_event(std::uint64_t generation, boost::json::object line);
  // Lines the host-event loop found queued, each with its process's generation, applied in
  // arrival order in one blocking job: as if each were awaited in turn, without a hand-over to
  // the blocking pool per line. Each write still commits alone, as a line's own would: one
  // transaction over the burst would hold the writer while a step takes the current turn,
  // against the order the end of a turn takes them, and a rollback would take back writes the
  // page was already told of.
  struct HostLine {
    std::uint64_t generation = 0;
    boost::json::object line;
  };
  asio::awaitable<void> on_host_events(std::vector<HostLine> lines);
  // The same, on the calling thread: blocking.
  void apply_host_event(std::uint64_t generation, const boost::json::object& line);
  // Ends the session's running turn once, whoever calls first. Blocking.
  void end_turn(Session& s, TurnOutcome outcome);
  asio::awaitable<void> end_turn_async(std::shared_ptr<Session> s, TurnOutcome outcome);
  static ErrorClass classify_error(std::string_view text);
  // The host process `generation` has ended: its sessions leave the table, their turns end.
  asio::awaitable<void> on_host_exit(std::uint64_t generation);

  // ---- titles ----
  // Starts the chat's title job unless one runs. Returns at once.
  void name_chat(std::string_view chat) override;
  // The title stored, none when there was nothing to do.
  asio::awaitable<Result<std::optional<std::string>>> name_chat_inner(std::string chat);
  bool titling(std::string_view chat) const;

  struct State;

 private:
  void terminate_later(std::uint64_t generation) const;
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::assistant::runtime

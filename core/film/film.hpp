#pragma once
// The film tool surface: what the assistant's film tools share, one per program, kept as a
// `shared_ptr<Film>`. It holds the scope tokens of the chats whose agent sessions are open and
// the tool calls in flight per token, and runs each call of a tool (`call_tool`): the running
// guard, the edit right and the idempotency ledger of the tools that change the film, then the
// tool. Every repository, file and picture job of a tool runs on the runner's blocking pool,
// queued: the writes one after another, the rest a few at once (a video's frame grabs aside).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/db/db.hpp"
#include "core/film/limits.hpp"
#include "core/film/queue.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/runs/runner.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/generator.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::film {

struct TurnFlags {
  std::optional<std::string> focus;  // the picture the operator had in focus
  bool auto_started = false;         // a generation of this turn started without confirmation
  bool retry = false;                // the turn re-sends an earlier message
  bool operator==(const TurnFlags&) const = default;
};

struct TokenInfo {
  std::string project;
  std::string chat;
  std::string turn;  // empty until the first turn begins
  TurnFlags flags;
  bool operator==(const TokenInfo&) const = default;
};

// The monotonic clock of the running table; tests put their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Film;

using quorvella_gen::models::GenSettings;

// One tool call in flight: made at the start of a call, it counts the token down when it goes.
class Running {
 public:
  Running(Running&& o) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running& operator=(Running&&) = delete;
  ~Running();

 private:
  friend class Film;
  Running(std::shared_ptr<Film> film, std::string token);
  std::shared_ptr<Film> film_;
  std::string token_;
};

class Film : public std::enable_shared_from_this<Film> {
 public:
  // Stamps the session start, from which the generate tool counts the session's spending.
  Film(db::Db db, runs::Runner runner, hub::Hub hub);

  // The first core attached stays; a later one is dropped.
  void attach(api::Core core);
  // None until attached.
  const api::Core* core() const;

  const db::Db& db() const { return db_; }
  const runs::Runner& runner() const { return runner_; }
  const hub::Hub& hub() const { return hub_; }
  const std::string& session_start() const { return session_start_; }

  // A new token of 64 lower-case hex digits for the chat, with no turn and clear flags; an error
  // while the system gives no random bytes.
  Result<std::string> register_token(std::string_view project, std::string_view chat);
  // A copy of what the token holds; none for an unknown token.
  std::optional<TokenInfo> lookup(std::string_view token) const;
  void revoke(std::string_view token);
  void begin_turn_with_id(std::string_view token, std::string_view turn, bool retry, std::optional<std::string> focus);
  // Marks the token's current turn as having auto-started a generation: true when this call set
  // the mark, false when it was set already or the token is gone. Of calls racing in one turn,
  // only one is told true.
  bool set_auto_started(std::string_view token) const;

  // Counts a call of the token in flight until the guard goes. Needs the Film held by a shared_ptr.
  Running running(std::string_view token);
  // A call of the token runs and the first of the overlapping calls began less than 600 s ago.
  bool tool_running(std::string_view token) const;
  void set_clock(Clock clock);

  // A call whose scope the routing has checked: the token resolved, the activity told to the
  // page, the tool run under the origin "assistant", the call logged in the film's event log.
  // A token gone meanwhile is refused "Agent tool scope expired".
  boost::asio::awaitable<Result<boost::json::value>> call(std::string token, std::string operation,
                                                          std::optional<std::string> call_id, boost::json::value args);
  boost::asio::awaitable<Result<boost::json::value>> call_registered(std::string token, TokenInfo scope,
                                                                     std::string operation,
                                                                     std::optional<std::string> call_id,
                                                                     boost::json::value args);
  // One tool call: a tool result value, or the error whose display text the model gets; the
  // ledger's completion of a write and the call's row in the event log are stored together.
  boost::asio::awaitable<Result<boost::json::value>> call_tool(std::string token, TokenInfo scope,
                                                               std::string operation,
                                                               std::optional<std::string> call_id,
                                                               boost::json::value args);

  // Appends the card to the chat and announces it. Blocks.
  Result<std::string> card(std::string_view project, std::string_view chat, const boost::json::value& block) const;
  // message_added for a message; nothing without one.
  void announce(std::string_view project, std::string_view chat, const std::optional<std::string>& message) const;

  // The set_generator tool's body: the revision and the edit right checked, the arguments laid
  // over the composer, checked against the catalogue and what is offered now, stored only while
  // the composer is at that revision, and announced. Blocks.
  Result<models::GeneratorState> write_generator(std::string_view project, const boost::json::value& args) const;
  // Refuses settings the routed provider doesn't make now; passes without an attached core or
  // without its sync engine.
  Result<void> offered(const GenSettings& settings) const;

  // ---- the generate tool ----

  // Replayed by the call id; else the settings written through `write_generator` when given,
  // checked and priced, and the run started at once only within the operator's limits
  // (core/film/limits.hpp), otherwise left waiting for confirmation. The decision and the start
  // are made under one lock of the Film, so calls at once never pass the limits together. Blocks,
  // also while a press waits for the generation service. `chat` is the chat the call was looked
  // up for; none reads it from the token now.
  Result<boost::json::value> generate(std::string_view token, std::string_view project, const TurnFlags& flags,
                                      const boost::json::value& args, const std::optional<std::string>& tool_use_id,
                                      std::optional<std::string> chat = std::nullopt) const;

  // ---- the library, the Brief and notes ----

  // `create_scenes`, `create_assets`, `add_variants`, `lock_image` and `update_brief`: only in a
  // development chat of a person with Development access, else a "library_refused" card. A
  // library change and its card are one unit of work, announced after it commits. Blocks.
  Result<boost::json::value> library_write(std::string_view project, std::string_view chat, std::string_view tool,
                                           const boost::json::value& args) const;
  // A note signed "Assistant" on a picture or on a scene's canvas. Its id comes from the call
  // id, so a call replayed after it wrote its note finds that note. Blocks.
  Result<boost::json::value> add_note(std::string_view project, const boost::json::value& args,
                                      const std::optional<std::string>& call_id) const;

  // ---- the video tools ----
  // Each takes the film and the call's arguments and answers a tool result; they read only,
  // except `set_video_draft_tool` and `propose_video`, which the dispatcher runs as writes.

  // The video's facts, its poster when no moments were asked for, and up to 8 frames with
  // their numbers and timecodes.
  boost::asio::awaitable<Result<boost::json::value>> view_video(std::string project, boost::json::value args) const;
  // The film's asset named by "Mia", "@Mia" or "@Mia·Coat", ASCII letters compared without
  // case. Blocks.
  Result<repo::assets::AssetView> find_asset(std::string_view project, std::string_view name) const;
  // The assets a scene's material names, with the pictures to attach for each.
  boost::asio::awaitable<Result<boost::json::value>> scene_cast(std::string project, boost::json::value args) const;
  // A scene's video runs, newest press first, with marks and notes in timecodes.
  boost::asio::awaitable<Result<boost::json::value>> list_videos(std::string project, boost::json::value args) const;
  boost::asio::awaitable<Result<boost::json::value>> get_video_draft_tool(std::string project) const;
  // Writes only over the revision the model read, and announces the change.
  boost::asio::awaitable<Result<boost::json::value>> set_video_draft_tool(std::string project,
                                                                          boost::json::value args) const;
  // The draft with the call's video settings laid over it. With `keep`, references, start and
  // end the arguments leave out stay; without, they go. Blocks.
  Result<GenSettings> merged_video(std::string_view project, const GenSettings& draft, const boost::json::value& args,
                                   bool keep) const;
  // A "video_prompt" card for a scene, every check passed before it is written.
  boost::asio::awaitable<Result<boost::json::value>> propose_video(std::string project, std::string chat,
                                                                   boost::json::value args) const;

  runtime::BlockingPool& pool() const { return runner_.pool(); }
  // The queues of the film's jobs (core/film/queued.hpp): what writes the database runs one
  // after another; the rest, reads and pictures, up to eight at once.
  const JobQueue& writes() const { return writes_; }
  const JobQueue& reads() const { return reads_; }

 private:
  friend class Running;
  struct Count {
    std::size_t count = 0;
    std::chrono::steady_clock::time_point started;
  };
  std::chrono::steady_clock::time_point now() const;
  void release(const std::string& token);
  // The turn whose auto-start mark this call set; none when it was set already.
  std::optional<std::string> claim_auto_start(std::string_view token) const;
  // Clears the mark a failed start claimed, unless the token has begun another turn since.
  void give_back_auto_start(std::string_view token, std::string_view turn) const;

  db::Db db_;
  runs::Runner runner_;
  hub::Hub hub_;
  std::string session_start_;
  mutable locks::Locked<std::unordered_map<std::string, TokenInfo>> tokens_;
  mutable locks::Locked<std::unordered_map<std::string, Count>> running_;
  mutable locks::Locked<Clock> clock_;
  mutable locks::Locked<Spending> spending_;
  mutable std::mutex core_mutex_;
  std::optional<api::Core> core_;
  JobQueue writes_;
  JobQueue reads_;
};

}  // namespace quorvella_core::film

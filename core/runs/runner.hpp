#pragma once
// The handle through which local runs are made, driven, polled, collected and cancelled. The
// composition root makes one; every task of the runner works on its own copy. A copy shares
// everything but `timing`, which it holds by value: a key installed through one copy serves all.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/hub/broadcast.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/models/records.hpp"
#include "core/models/run_status.hpp"
#include "core/runs/check.hpp"
#include "core/runs/reconciled.hpp"
#include "core/runs/timing.hpp"
#include "gen/fal/client.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::runtime {
class BlockingPool;
}

namespace quorvella_core::runs {

// A changed run, on the runner's broadcast channel.
struct RunChanged {
  std::string run_id;
  std::string project_id;
};

using WatchedSet = locks::Locked<std::set<std::string, std::less<>>>;

// A run being polled; dropping the guard takes it out of the watched set.
class Watch {
 public:
  Watch(std::string run_id, std::shared_ptr<WatchedSet> set) : run_id_(std::move(run_id)), set_(std::move(set)) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  Watch(const Watch&) = delete;
  ~Watch();
  const std::string& run_id() const { return run_id_; }

 private:
  std::string run_id_;
  std::shared_ptr<WatchedSet> set_;
};

// What a press asks for. `origin` is who asked ("user" or "assistant"), not the sync origin.
struct RunRequest {
  std::optional<std::string> tool_use_id;
  std::optional<std::string> retry_of;
  std::optional<std::string> intent_id;  // one run per intent, however often it is sent
  std::optional<std::string> scene_id;   // none: the person's active scene
  std::string project_id;
  std::string origin;
  quorvella_gen::models::GenSettings settings;
  bool start = true;  // false: a card that waits for the person to confirm it
  bool auto_started = false;
};

class Runner {
 public:
  static constexpr std::size_t change_capacity = 256;

  // `handle` is the run-time's executor: every task of the runner starts there. The tasks' database,
  // file and picture work runs on `pool`, which must outlive every task.
  Runner(db::Db db, Timing timing, boost::asio::any_io_executor handle, runtime::BlockingPool& pool);

  // Replaces the installed client (none removes it); a client given resumes the runs paused for
  // want of a key.
  void set_fal(std::optional<quorvella_gen::fal::FalClient> client) const;
  // A copy of the installed client, sharing its HTTP client and upload cache.
  Result<quorvella_gen::fal::FalClient> client() const;
  bool has_fal() const;

  // The first hub given stays; later ones are dropped.
  void publish_to(hub::Hub hub) const;
  // Announces a changed run on the channel and, once a hub is attached, as run_changed or (for a
  // video run) video_run_changed. Never fails.
  void notify(std::string_view run_id, std::string_view project_id) const;
  hub::Receiver<RunChanged> subscribe() const { return changes_.subscribe(); }

  // None when some task watches the run already.
  std::optional<Watch> watch(std::string_view run_id) const;

  // Starts the task on the run-time under the origin "system" and lets it go.
  void spawn(boost::asio::awaitable<void> task) const;
  // The run tasks, each on its own clone of the runner.
  void spawn_drive(std::string run_id) const;
  void spawn_poll(std::string run_id) const;
  void spawn_collect(std::string run_id) const;

  // ---- making runs ----

  // What stands in the way of these settings, the resolution they use and their price. Only an
  // unknown model is an error.
  Result<Check> check_with(std::string_view project_id, const quorvella_gen::models::GenSettings& settings,
                           bool needs_key) const;
  // One run; a retried video run joins the batch of the run it retries.
  Result<std::string> create(const RunRequest& request) const;
  Result<std::string> create_in(const RunRequest& request, const std::optional<std::string>& batch_id) const;
  // One run per requested video, in one batch, ids in order.
  Result<std::vector<std::string>> create_videos(const RunRequest& request) const;
  // The run the intent made in this film; another film's run of it is refused.
  Result<std::optional<std::string>> run_for_intent(std::string_view project_id, std::string_view intent_id) const;

  // ---- start-up and keys ----

  // Settles what the last session left unfinished and starts the tasks that follow the rest.
  Result<void> resume_all() const;
  // Polls again the runs that waited for a key, and watches recent cancelled requests. Never fails.
  void resume_paused() const;
  Result<void> check_again(std::string_view run_id) const;
  // A new key was saved: the refusal of the old one is forgotten.
  void key_replaced() const;

  // ---- reference files ----

  // A readable local picture for the reference at `index` (from 0), or the refusal naming it.
  Result<std::filesystem::path> reference_path(std::string_view project_id, std::size_t index,
                                               std::string_view source) const;
  // "Start is missing" or "End is missing" when a video frame can't be read.
  Result<void> frame_paths(std::string_view project_id, const quorvella_gen::models::GenSettings& settings) const;
  // The same as the blocker "start" or "end".
  std::optional<Blocker> frame_blocker(std::string_view project_id,
                                       const quorvella_gen::models::GenSettings& settings) const;
  // The file to send: for a variant, the picture recorded for the run, so a retried send uses
  // the same picture even after the variant's master changed.
  Result<std::filesystem::path> send_path(std::string_view run_id, std::string_view project_id, std::size_t index,
                                          std::string_view source) const;
  Result<std::filesystem::path> project_dir(std::string_view project_id) const;

  // ---- moves the person makes ----

  Result<void> confirm(std::string_view run_id) const;
  Result<void> decline(std::string_view run_id) const;
  Result<std::string> retry(std::string_view run_id, const std::optional<std::string>& intent_id) const;
  Result<void> retry_download(std::string_view run_id) const;
  Result<void> settle(std::string_view project_id, std::string_view run_id) const;

  // ---- endings the run tasks record; they never fail ----

  void fail(std::string_view run_id, std::string_view project_id, models::RunStatus status, std::string_view note,
            std::string_view detail) const;
  void give_up(std::string_view run_id, std::string_view project_id, std::string_view detail) const;
  void expired(std::string_view run_id, std::string_view project_id) const;
  // True when the person cancelled the run while it was being sent; its note is then `note`.
  bool cancelled_meanwhile(std::string_view run_id, std::string_view project_id, std::string_view note) const;

  // ---- the run tasks ----

  // Submits the run and follows it to its end.
  static boost::asio::awaitable<void> drive(Runner runner, std::string run_id);
  // Follows a submitted run at fal until it ends.
  static boost::asio::awaitable<void> poll(Runner runner, std::string run_id);
  // Brings the results home.
  static boost::asio::awaitable<void> collect(Runner runner, std::string run_id);

  // The polling loop, while the run is in the watched set.
  static boost::asio::awaitable<void> poll_watched(Runner runner, std::string run_id);
  // Collection, while the run is in the watched set; a video run goes to `collect_video`.
  static boost::asio::awaitable<void> collect_watched(Runner runner, std::string run_id);
  static boost::asio::awaitable<void> collect_video(Runner runner, models::Run run);

  // Stores fal's handle, five attempts with doubling pauses: whether the run was cancelled while
  // it was being sent. After the last failure the run is "unknown" and the error comes back.
  static boost::asio::awaitable<Result<bool>> save_handles(Runner runner, std::string run_id,
                                                           quorvella_gen::fal::Handle handle);

  // Settles a run whose handle was never stored from fal's request history.
  static boost::asio::awaitable<Result<Reconciled>> reconcile(Runner runner, std::string run_id);

  // The local file of every reference, in order; the first refusal stops the list.
  Result<std::vector<std::filesystem::path>> reference_paths(std::string_view project_id,
                                                             const std::vector<quorvella_gen::models::Ref>& refs) const;

  const Timing& timing() const { return timing_; }
  const db::Db& db() const { return db_; }
  const boost::asio::any_io_executor& handle() const { return handle_; }
  runtime::BlockingPool& pool() const { return *pool_; }

 private:
  struct FalSlot {
    mutable std::shared_mutex lock;
    std::optional<quorvella_gen::fal::FalClient> client;
  };
  struct HubSlot {
    std::mutex mutex;
    std::optional<hub::Hub> hub;
  };

  boost::asio::any_io_executor handle_;
  runtime::BlockingPool* pool_;
  Timing timing_;
  db::Db db_;
  std::shared_ptr<FalSlot> fal_;
  hub::Sender<RunChanged> changes_;
  std::shared_ptr<WatchedSet> watched_;
  std::shared_ptr<HubSlot> hub_;
};

}  // namespace quorvella_core::runs

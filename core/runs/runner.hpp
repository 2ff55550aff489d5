#pragma once
// The handle through which local runs are made, driven, polled, collected and cancelled. The
// composition root makes one; every task of the runner works on its own copy. A copy shares
// everything but `timing`, which it holds by value: a key installed through one copy serves all.

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/hub/broadcast.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/runs/timing.hpp"
#include "gen/fal/client.hpp"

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

class Runner {
 public:
  static constexpr std::size_t change_capacity = 256;

  // `handle` is the run-time's executor: every task of the runner starts there.
  Runner(db::Db db, Timing timing, boost::asio::any_io_executor handle);

  // Replaces the installed client (none removes it).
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

  const Timing& timing() const { return timing_; }
  const db::Db& db() const { return db_; }
  const boost::asio::any_io_executor& handle() const { return handle_; }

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
  Timing timing_;
  db::Db db_;
  std::shared_ptr<FalSlot> fal_;
  hub::Sender<RunChanged> changes_;
  std::shared_ptr<WatchedSet> watched_;
  std::shared_ptr<HubSlot> hub_;
};

}  // namespace quorvella_core::runs

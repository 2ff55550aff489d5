/*
 * Holds the state that copies of the runner share and starts its tasks. The fal client, the hub
 * and the set of watched runs sit behind shared pointers, each with its own lock, so a change made
 * through one copy reaches the others. Tasks are started on the stored executor with a copy of the
 * runner, and `watch` gives out one guard per run until that guard is destroyed.
 */
#include "core/runs/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "core/repo/settings.hpp"
#include "core/repo/videos.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::runs {

Watch::~Watch() {
  // A moved-from guard has a null `set_`, so only the guard that holds the run last takes it out.
  if (set_) set_->locked()->erase(run_id_);
}

Runner::Runner(db::Db db, Timing timing, boost::asio::any_io_executor handle, runtime::BlockingPool& pool)
    : handle_(std::move(handle)),
      pool_(&pool),
      timing_(std::move(timing)),
      db_(std::move(db)),
      fal_(std::make_shared<FalSlot>()),
      changes_(change_capacity),
      watched_(std::make_shared<WatchedSet>()),
      hub_(std::make_shared<HubSlot>()) {}

void Runner::set_fal(std::optional<quorvella_gen::fal::FalClient> client) const {
  // Read while `client` is still whole; the next block moves it away.
  const bool given = client.has_value();
  {
    std::unique_lock lock(fal_->lock);
    fal_->client = std::move(client);
  }
  // After the lock: the resumed tasks take it again to read the key.
  if (given) resume_paused();
}

void Runner::key_replaced() const {
  auto cleared = repo::settings::set_setting(db_, "key_refused", "");
  if (!cleared) spdlog::warn("runs: couldn't forget the refused key: {}", cleared.error());
}

Result<quorvella_gen::fal::FalClient> Runner::client() const {
  std::shared_lock lock(fal_->lock);
  if (!fal_->client) return Error::rejected("Add your fal key in Settings before generating");
  return *fal_->client;
}

bool Runner::has_fal() const {
  std::shared_lock lock(fal_->lock);
  return fal_->client.has_value();
}

void Runner::publish_to(hub::Hub hub) const {
  std::lock_guard lock(hub_->mutex);
  if (!hub_->hub) hub_->hub = std::move(hub);
}

void Runner::notify(std::string_view run_id, std::string_view project_id) const {
  changes_.send(RunChanged{std::string(run_id), std::string(project_id)});
  std::optional<hub::Hub> to;
  {
    std::lock_guard lock(hub_->mutex);
    // The hub is copied out so that the database read and the send below run without its mutex.
    to = hub_->hub;
  }
  if (!to) return;
  auto media = repo::videos::get_run_media(db_, run_id);
  // If the media can't be read, the plain run event goes out, so the hub still hears of the
  // change.
  if (media && media.value() == "video") {
    to->send(hub::events::VideoRunChanged{std::string(project_id), std::string(run_id)});
  } else {
    to->send(hub::events::RunChanged{std::string(project_id), std::string(run_id)});
  }
}

std::optional<Watch> Runner::watch(std::string_view run_id) const {
  // Test and insert are one step: of two tasks asking for the same run, one gets the guard and the
  // other none.
  if (!watched_->locked()->emplace(run_id).second) return std::nullopt;
  return Watch(std::string(run_id), watched_);
}

void Runner::spawn(boost::asio::awaitable<void> task) const {
  boost::asio::co_spawn(handle_, sync::scope(sync::system, std::move(task)), boost::asio::detached);
}

// `*this` is copied into the coroutine's parameter, so the task doesn't depend on the caller's
// runner staying alive.
void Runner::spawn_drive(std::string run_id) const { spawn(drive(*this, std::move(run_id))); }
void Runner::spawn_poll(std::string run_id) const { spawn(poll(*this, std::move(run_id))); }
void Runner::spawn_collect(std::string run_id) const { spawn(collect(*this, std::move(run_id))); }

}  // namespace quorvella_core::runs

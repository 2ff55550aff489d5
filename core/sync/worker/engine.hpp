#pragma once
// The sync engine: one per program, shared. It owns the transport and the session's token, so
// every request to the API server goes through it; it keeps the status the window shows (state,
// changes waiting, films with unsent changes) and answers the doorbell's questions.
//
// Its locks (`current`, `shown`, `last_user`, `batch_limit`) are never held two at a time.
// `set_state` replaces `current`, lets it go, then compares, stores and sends under `shown`, so
// two callers never send one status twice.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/routing/request.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/handle.hpp"
#include "core/sync/net/transport.hpp"
#include "core/sync/signal.hpp"
#include "core/sync/worker/reply.hpp"
#include "core/sync/worker/service.hpp"
#include "core/sync/worker/touched.hpp"

namespace quorvella_core::sync::worker {

using routing::Stop;
using Status = hub::events::SyncStatus;
// An answer with its Retry-After, or why there is none.
using Sent = std::variant<net::Resp, Stop>;

// "Offline(\"no route\")", "Update", "SignIn", "Retry(429, 5s)", "Local(\"disk full\")".
std::string debug(const Stop& stop);
// `local` with the error's text.
Stop stop_of(const Error& error);

struct Counts {
  std::int64_t pending = 0;  // the account's rows in the outbox, sent or not
  std::vector<std::string> projects;  // its films with unsent changes but per-person ones, ascending
};
// For the signed-in person ("local" when nobody is), on one reading connection.
Result<Counts> counts(const db::Conn& c);
Result<bool> has_account_projects(const db::Conn& c, std::string_view account);

namespace detail {
std::string failed_job(std::exception_ptr e);

template <class T>
boost::asio::awaitable<T> as_sync_failure(boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return T(Error::other(fmt::format("sync: {}", failed_job(failure))));
}
}  // namespace detail

// Runs one database step on the blocking pool and awaits it; a step that throws becomes
// `Other` "sync: {}". The one way the engine's asynchronous steps reach the database. The job is
// taken as `runtime::spawn_blocking` takes it: named, or a temporary that owns nothing.
template <class F>
auto blocking(runtime::BlockingPool& pool, F&& job) {
  return detail::as_sync_failure(runtime::spawn_blocking(pool, std::forward<F>(job)));
}

class Engine final : public Service, public News {
 public:
  static constexpr std::size_t most_per_batch = 500;

  // `ca_file`: trusted beside the system's by the clients the engine makes itself (the owners'
  // photos), as the transport's is; empty for none.
  Engine(db::Db db, hub::Hub hub, std::shared_ptr<net::Transport> net, std::shared_ptr<net::AccessToken> token,
         std::filesystem::path folder, runtime::BlockingPool& pool, std::string ca_file = {});
  // The start values and nothing else.
  static std::shared_ptr<Engine> make(db::Db db, hub::Hub hub, std::shared_ptr<net::Transport> net,
                                      std::shared_ptr<net::AccessToken> token, std::filesystem::path folder,
                                      runtime::BlockingPool& pool, std::string ca_file = {});

  // The status now (state, pending, films).
  Status sync_status() const override;
  SyncState status() const override;
  bool signed_in() const override;
  // `Handle::poke`: fires `poked`, the loop's wake-up for a full pass, and once `start` made the
  // doorbell's state, counts the poke there and rings it.
  void poke() override;

  // Recounts and stores the status (none: saving or saved by the count); sends sync_status when
  // it differs from the one last sent. A failed count changes nothing.
  Result<void> set_state(std::optional<SyncState> state);
  // `set_state` keeping an offline, update or sign-in state; a failure is logged.
  void recount();

  // The doorbell's questions. `behind` is true whenever it can't tell.
  bool behind(const std::string& project, std::int64_t head) override;
  void people_changed(const std::string& project) override;

  // The session's headers, then `call`; no headers: sign_in, nothing sent.
  boost::asio::awaitable<routing::RespOrStop> request(std::string method, std::string path,
                                                      std::optional<boost::json::value> body) override;
  boost::asio::awaitable<Sent> send(std::string method, std::string path, std::optional<boost::json::value> body);
  // Sends with `headers`; on 401 refreshes once and sends again with the new headers. Never
  // answers 401 or 426.
  boost::asio::awaitable<Sent> call(std::string method, std::string path, std::optional<boost::json::value> body,
                                    const net::Headers& headers);

  // Brings the Briefs of touched films up to date and sends the record's events; failures are
  // logged, never returned.
  boost::asio::awaitable<void> announce(Touched touched);

  runtime::BlockingPool& pool() const { return pool_; }

  // One pass, then the state its end leaves; a failed `set_state` becomes `Local`. None: success.
  // Only the sync loop calls it.
  boost::asio::awaitable<std::optional<Stop>> run(bool full);
  // The pass itself: the account, the headers, the Briefs (full), push, pulls, merges.
  boost::asio::awaitable<std::optional<Stop>> round_inner(bool full);
  // Who is signed in; on a switch from another account its deferred account pulls and the
  // pending merges go.
  boost::asio::awaitable<std::variant<std::string, Stop>> account();
  // The doorbell's state that `poke` rings; set once, by `start`.
  void attach(std::shared_ptr<live::Live> live);

  // What a push leaves for the pass to pull: the films whose batches were taken or must be taken
  // whole from the server, and whether the account's own rows went.
  struct Pushed {
    std::set<std::string> projects;
    bool account = false;
  };
  // Sends the account's unsent batches one after another and settles each answer.
  boost::asio::awaitable<std::variant<Pushed, Stop>> push_as(net::Headers headers, std::string account);
  // The offsets of merged canvases, under "system"; the first error stops them.
  boost::asio::awaitable<Result<void>> finish_merges(std::vector<Merge> list);

  // Pulls; none is success. The account's films, workspaces and per-person rows; one film from
  // its cursor, page by page (or whole when flagged); pulled changes applied in slices.
  boost::asio::awaitable<std::optional<Stop>> pull_as(std::string account, net::Headers headers);
  boost::asio::awaitable<std::optional<Stop>> pull_project_as(std::string film, net::Headers headers);
  boost::asio::awaitable<std::optional<Stop>> apply_changes(std::optional<std::string> film,
                                                            boost::json::array changes);
  // A film taken whole: after a push; first seen here (its local row made first); the answer.
  boost::asio::awaitable<std::optional<Stop>> snapshot(net::Headers headers, std::string account, std::string film);
  boost::asio::awaitable<std::optional<Stop>> bring_down(net::Headers headers, std::string account, std::string film);
  boost::asio::awaitable<std::optional<Stop>> apply_snapshot(std::string account, std::string film,
                                                             boost::json::value answer);

  const std::filesystem::path folder;
  const db::Db db;
  const hub::Hub hub;
  const std::shared_ptr<net::Transport> net;
  const std::shared_ptr<net::AccessToken> token;
  const std::string ca_file;
  // One-permit: fired by `poke`; the loop waits on it.
  const Signal poked;
  // The user the previous pass ran as.
  locks::Locked<std::optional<std::string>> last_user;
  // The most rows one pushed batch may hold; the push halves and doubles it.
  locks::Locked<std::size_t> batch_limit{most_per_batch};
  // Canvas merges waiting for their offset at the end of the pass.
  locks::Locked<std::vector<Merge>> merges;
  // Passes run so far, for the figures of a benchmark.
  std::atomic<std::uint64_t> passes{0};

 private:
  boost::asio::awaitable<Sent> fetch_snapshot(const net::Headers& headers, const std::string& film);

  runtime::BlockingPool& pool_;
  locks::Locked<std::shared_ptr<live::Live>> live_;
  mutable locks::Locked<Status> current_;
  locks::Locked<std::optional<Status>> shown_;
};

}  // namespace quorvella_core::sync::worker

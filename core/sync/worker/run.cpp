// One sync pass: who is signed in, the session's headers, the Briefs on a full pass, the push,
// the pulls it calls for, the canvas merges; then the state the pass leaves.
#include <utility>

#include <spdlog/spdlog.h>

#include "core/context/follow.hpp"
#include "core/reads/settings.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/engine.hpp"
#include "core/sync/worker/loop.hpp"

namespace quorvella_core::sync::worker {

// Gives the signed-in user and, on a switch, clears what the previous account left waiting. The
// first call finds last_user empty, which is no switch.
boost::asio::awaitable<std::variant<std::string, Stop>> Engine::account() {
  Result<std::string> user = co_await blocking(pool_, [this]() { return reads::current_user(db); });
  if (!user) co_return stop_of(user.error());
  bool switched = false;
  {
    // The block ends the lock before the next co_await, so it isn't held while the coroutine is
    // suspended.
    auto last = last_user.locked();
    switched = last->has_value() && **last != user.value();
    *last = user.value();
  }
  if (switched) {
    spdlog::info("sync: another account is signed in here; it saves and pulls with its own place in each history");
    if (auto dropped =
            co_await blocking(pool_,
                              [this]() -> Result<void> {
                                return sync::as_origin(sync::pull, [&]() -> Result<void> {
                                  auto w = db.conn();
                                  BOOST_OUTCOME_TRY(w->execute("DELETE FROM sync_deferred WHERE project_id = ''"));
                                  return success();
                                });
                              });
        !dropped)
      co_return stop_of(dropped.error());
    // Merges found under the previous account aren't finished in the new one's pass.
    merges.locked()->clear();
  }
  co_return std::move(user).value();
}

// A Stop from any step ends the round there. The lambdas take user by reference, which holds
// because each is awaited while this frame still lives.
boost::asio::awaitable<std::optional<Stop>> Engine::round_inner(bool full) {
  auto signed_in = co_await account();
  if (Stop* stop = std::get_if<Stop>(&signed_in)) co_return std::move(*stop);
  const std::string user = std::get<std::string>(std::move(signed_in));

  std::optional<net::Headers> headers = co_await token->headers();
  // Without headers nothing can be sent: if this account has films here the pass stops to ask for
  // sign-in, otherwise it ends quietly.
  if (!headers) {
    Result<bool> films = co_await blocking(pool_, [this, &user]() { return has_account_projects(db, user); });
    if (!films) co_return stop_of(films.error());
    if (films.value()) co_return Stop{Stop::Kind::sign_in, {}};
    co_return std::nullopt;
  }

  if (full) {
    if (auto followed = co_await blocking(pool_,
                                          [this, &user]() -> Result<void> {
                                            sync::as_origin(sync::you, [&] { context::follow_all(db, user); });
                                            return success();
                                          });
        !followed)
      co_return stop_of(followed.error());
  }

  // Goes before the pulls because its report names the films, or the account, that need one.
  auto pushed = co_await push_as(*headers, user);
  if (Stop* stop = std::get_if<Stop>(&pushed)) co_return std::move(*stop);
  const Pushed report = std::get<Pushed>(std::move(pushed));

  // Sends what is ready after the pulls. The second report isn't acted on, so a round doesn't pull
  // again for it.
  auto push_again = [&]() -> boost::asio::awaitable<std::optional<Stop>> {
    auto second = co_await push_as(*headers, user);
    if (Stop* stop = std::get_if<Stop>(&second)) co_return std::move(*stop);
    co_return std::nullopt;
  };
  if (full || report.account) {
    if (auto stop = co_await pull_as(user, *headers)) co_return stop;
    if (auto stop = co_await push_again()) co_return stop;
  } else if (!report.projects.empty()) {
    // A set: ascending by id.
    for (const std::string& film : report.projects) {
      if (auto stop = co_await pull_project_as(film, *headers)) co_return stop;
    }
    if (auto stop = co_await push_again()) co_return stop;
  }

  // The swap takes the list and empties it under one lock, so a merge added later waits for
  // another pass.
  std::vector<Merge> waiting = std::exchange(*merges.locked(), {});
  if (!waiting.empty()) {
    if (auto finished = co_await finish_merges(std::move(waiting)); !finished) co_return stop_of(finished.error());
  }
  co_return std::nullopt;
}

// The new state comes from how the round ended and the state before it. If it can't be set, that
// error's Stop replaces the round's own.
boost::asio::awaitable<std::optional<Stop>> Engine::run(bool full) {
  passes.fetch_add(1);
  std::optional<Stop> ended = co_await round_inner(full);
  if (auto set = set_state(state_after(ended, status())); !set) co_return stop_of(set.error());
  co_return ended;
}

}  // namespace quorvella_core::sync::worker

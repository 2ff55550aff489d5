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

boost::asio::awaitable<std::variant<std::string, Stop>> Engine::account() {
  auto who = [this]() { return reads::current_user(db); };
  auto who_task = blocking(pool_, std::move(who));
  Result<std::string> user = co_await std::move(who_task);
  if (!user) co_return stop_of(user.error());
  bool switched = false;
  {
    auto last = last_user.locked();
    switched = last->has_value() && **last != user.value();
    *last = user.value();
  }
  if (switched) {
    spdlog::info("sync: another account is signed in here; it saves and pulls with its own place in each history");
    auto drop = [this]() -> Result<void> {
      return sync::as_origin(sync::pull, [&]() -> Result<void> {
        auto w = db.conn();
        BOOST_OUTCOME_TRY(w->execute("DELETE FROM sync_deferred WHERE project_id = ''"));
        return success();
      });
    };
    auto drop_task = blocking(pool_, std::move(drop));
    if (auto dropped = co_await std::move(drop_task); !dropped) co_return stop_of(dropped.error());
    merges.locked()->clear();
  }
  co_return std::move(user).value();
}

boost::asio::awaitable<std::optional<Stop>> Engine::round_inner(bool full) {
  auto who = account();
  auto signed_in = co_await std::move(who);
  if (Stop* stop = std::get_if<Stop>(&signed_in)) co_return std::move(*stop);
  const std::string user = std::get<std::string>(std::move(signed_in));

  auto asking = token->headers();
  std::optional<net::Headers> headers = co_await std::move(asking);
  if (!headers) {
    auto owns = [this, &user]() { return has_account_projects(db, user); };
    auto owns_task = blocking(pool_, std::move(owns));
    Result<bool> films = co_await std::move(owns_task);
    if (!films) co_return stop_of(films.error());
    if (films.value()) co_return Stop{Stop::Kind::sign_in, {}};
    co_return std::nullopt;
  }

  if (full) {
    auto briefs = [this, &user]() -> Result<void> {
      sync::as_origin(sync::you, [&] { context::follow_all(db, user); });
      return success();
    };
    auto briefs_task = blocking(pool_, std::move(briefs));
    if (auto followed = co_await std::move(briefs_task); !followed) co_return stop_of(followed.error());
  }

  auto pushing = push_as(*headers, user);
  auto pushed = co_await std::move(pushing);
  if (Stop* stop = std::get_if<Stop>(&pushed)) co_return std::move(*stop);
  const Pushed report = std::get<Pushed>(std::move(pushed));

  auto push_again = [&]() -> boost::asio::awaitable<std::optional<Stop>> {
    auto again = push_as(*headers, user);
    auto second = co_await std::move(again);
    if (Stop* stop = std::get_if<Stop>(&second)) co_return std::move(*stop);
    co_return std::nullopt;
  };
  if (full || report.account) {
    auto pulling = pull_as(user, *headers);
    if (auto stop = co_await std::move(pulling)) co_return stop;
    auto pushing_again = push_again();
    if (auto stop = co_await std::move(pushing_again)) co_return stop;
  } else if (!report.projects.empty()) {
    // A set: ascending by id.
    for (const std::string& film : report.projects) {
      auto pulling = pull_project_as(film, *headers);
      if (auto stop = co_await std::move(pulling)) co_return stop;
    }
    auto pushing_again = push_again();
    if (auto stop = co_await std::move(pushing_again)) co_return stop;
  }

  std::vector<Merge> waiting = std::exchange(*merges.locked(), {});
  if (!waiting.empty()) {
    auto finishing = finish_merges(std::move(waiting));
    if (auto finished = co_await std::move(finishing); !finished) co_return stop_of(finished.error());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<Stop>> Engine::run(bool full) {
  passes.fetch_add(1);
  auto round = round_inner(full);
  std::optional<Stop> ended = co_await std::move(round);
  if (auto set = set_state(state_after(ended, status())); !set) co_return stop_of(set.error());
  co_return ended;
}

}  // namespace quorvella_core::sync::worker

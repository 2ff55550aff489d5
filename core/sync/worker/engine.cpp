/*
 * Holds the sync engine's shared state: the current status, the status last shown, the session and
 * the wake-ups. `set_state` counts the outbox, stores the result and tells the hub when it differs
 * from what was last shown; `recount` goes through it too. Requests pass from `request` through
 * `send` to `call`, which turns transport failures and the statuses that end a run into a `Stop`.
 * `announce` gathers the events of a finished change on the blocking pool and then sends them.
 */
#include "core/sync/worker/engine.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "core/context/follow.hpp"
#include "core/reads/settings.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/batch.hpp"
#include "core/sync/worker/positions.hpp"

namespace quorvella_core::sync::worker {

namespace ev = hub::events;

namespace {

// Puts a backslash before quotes and backslashes and leaves other characters as they are: a"b
// comes out as "a\"b".
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The flagged count last logged by any engine of this process.
locks::Locked<std::int64_t>& flagged_logged() {
  static locks::Locked<std::int64_t> n{0};
  return n;
}

bool same(const Status& a, const Status& b) {
  return a.state == b.state && a.pending == b.pending && a.projects == b.projects;
}

}  // namespace

std::string debug(const Stop& stop) {
  switch (stop.kind) {
    case Stop::Kind::offline: return "Offline(" + in_quotes(stop.text) + ")";
    case Stop::Kind::update: return "Update";
    case Stop::Kind::sign_in: return "SignIn";
    case Stop::Kind::retry:
      // Status 503 with a wait of 30 prints as Retry(503, 30s), without one as Retry(503).
      if (stop.wait_seconds) return fmt::format("Retry({}, {}s)", stop.status, *stop.wait_seconds);
      return fmt::format("Retry({})", stop.status);
    case Stop::Kind::local: return "Local(" + in_quotes(stop.text) + ")";
  }
  return "Local(\"\")";
}

Stop stop_of(const Error& error) { return Stop{Stop::Kind::local, error.to_string()}; }

namespace detail {
// An exception_ptr can be read only by rethrowing it. A null pointer and an exception not derived
// from std::exception both end at the fixed text.
std::string failed_job(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "the job stopped without a word";
}
}  // namespace detail

Result<Counts> counts(const db::Conn& c) {
  // The account is bound as ?1, so one text serves every call. A film whose only waiting rows are
  // in the two generator tables is not listed, though such rows may still count in `pending`.
  static const std::string films = fmt::format(
      "SELECT DISTINCT project_id FROM sync_outbox WHERE project_id IN (SELECT id FROM projects WHERE account_id = "
      "?1) AND tbl NOT IN {} AND tbl NOT IN ('generator_state', 'video_generator_state') ORDER BY 1",
      apply::user_tables());
  BOOST_OUTCOME_TRY(auto out, db::read_snapshot(c, [&](const db::Connection& r) -> Result<Counts> {
    BOOST_OUTCOME_TRY(auto user, reads::current_user(r));
    Counts n;
    {
      // Prepared afresh: the account is part of its text.
      BOOST_OUTCOME_TRY(auto st, r.prepare("SELECT count(*) FROM sync_outbox WHERE " + syncing(user)));
      BOOST_OUTCOME_TRY(st.step());
      BOOST_OUTCOME_TRY(n.pending, st.row().get<std::int64_t>(0));
    }
    BOOST_OUTCOME_TRY(r.for_each(
        films,
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
          n.projects.push_back(std::move(film));
          return success();
        },
        user));
    BOOST_OUTCOME_TRY(auto flagged, r.query_value<std::int64_t>("SELECT count(*) FROM sync_flagged"));
    if (flagged > 0) {
      // The lock spans the comparison and the store, so two engines finding the same new count
      // don't both log it.
      auto logged = flagged_logged().locked();
      if (*logged != flagged) {
        *logged = flagged;
        spdlog::warn("sync: changes the server wouldn't take are kept on this computer (sync_flagged) flagged={}", flagged);
      }
    }
    return n;
  }));
  return out;
}

Result<bool> has_account_projects(const db::Conn& c, std::string_view account) {
  return c.read()->query_value<bool>("SELECT EXISTS (SELECT 1 FROM projects WHERE account_id = ?1)", account);
}

Engine::Engine(db::Db database, hub::Hub events, std::shared_ptr<net::Transport> transport,
               std::shared_ptr<net::AccessToken> session, std::filesystem::path films, runtime::BlockingPool& pool,
               std::string trusted)
    : folder(std::move(films)),
      db(std::move(database)),
      hub(std::move(events)),
      net(std::move(transport)),
      token(std::move(session)),
      ca_file(std::move(trusted)),
      pool_(pool) {}

std::shared_ptr<Engine> Engine::make(db::Db db, hub::Hub hub, std::shared_ptr<net::Transport> net,
                                     std::shared_ptr<net::AccessToken> token, std::filesystem::path folder,
                                     runtime::BlockingPool& pool, std::string ca_file) {
  return std::make_shared<Engine>(std::move(db), std::move(hub), std::move(net), std::move(token), std::move(folder),
                                  pool, std::move(ca_file));
}

Status Engine::sync_status() const { return *current_.locked(); }

SyncState Engine::status() const { return current_.locked()->state; }

bool Engine::signed_in() const { return token->signed_in(); }

void Engine::poke() {
  poked.notify();
  // The pointer is copied under the lock and the lock is released before the body runs; the copy
  // keeps the object alive even if `attach` replaces it meanwhile.
  if (auto live = *live_.locked()) {
    // Counted before the signal, so whoever it wakes finds the new number.
    live->pokes.fetch_add(1);
    live->poked.notify();
  }
}

void Engine::attach(std::shared_ptr<live::Live> live) { *live_.locked() = std::move(live); }

Result<void> Engine::set_state(std::optional<SyncState> state) {
  // Counting comes first: if it fails, the current and the shown status both stay as they were.
  BOOST_OUTCOME_TRY(Counts n, counts(db));
  Status now;
  // With no state given, the count decides: 3 pending rows give Saving, 0 gives Saved.
  now.state = state.value_or(n.pending > 0 ? SyncState::Saving : SyncState::Saved);
  now.pending = n.pending;
  now.projects = std::move(n.projects);
  *current_.locked() = now;
  // This lock is held until the function returns, so statuses reach the hub in the order in which
  // `shown_` changed. The current status is stored even when nothing is sent.
  auto shown = shown_.locked();
  if (*shown && same(**shown, now)) return success();
  *shown = now;
  hub.send(std::move(now));
  return success();
}

void Engine::recount() {
  const SyncState state = status();
  // Saved and Saving follow from the count and are worked out again. Any other state has its own
  // cause, so it is handed back unchanged and just the numbers are renewed.
  const bool counted = state == SyncState::Saved || state == SyncState::Saving;
  if (auto r = set_state(counted ? std::nullopt : std::optional<SyncState>(state)); !r) {
    spdlog::warn("sync: couldn't count the changes waiting: {}", r.error().to_string());
  }
}

bool Engine::behind(const std::string& project, std::int64_t head) {
  auto user = reads::current_user(db);
  // A failed read answers true, here and for the cursor below. With the cursor at 40, a head of 41
  // is behind; a head of 40 is not, unless a snapshot is due.
  if (!user) return true;
  auto at = cursor(db, user.value(), project);
  if (!at) return true;
  return at.value().cursor < head || at.value().snapshot;
}

void Engine::people_changed(const std::string& project) {
  auto user = reads::current_user(db);
  if (!user) return;
  auto ours = db.read()->query_value<bool>("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1 AND account_id = ?2)",
                                           project, user.value());
  // A film of another account and a failed read both end without an event.
  if (ours && ours.value()) hub.send(ev::ProjectContextChanged{project});
}

boost::asio::awaitable<Sent> Engine::send(std::string method, std::string path,
                                          std::optional<boost::json::value> body) {
  auto headers = co_await token->headers();
  // Without headers there is nothing to sign the request with, so it ends before reaching the
  // network.
  if (!headers) co_return Stop{Stop::Kind::sign_in, {}};
  co_return co_await call(std::move(method), std::move(path), std::move(body), *headers);
}

boost::asio::awaitable<routing::RespOrStop> Engine::request(std::string method, std::string path,
                                                            std::optional<boost::json::value> body) {
  Sent sent = co_await send(std::move(method), std::move(path), std::move(body));
  if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
  net::Resp& resp = std::get<net::Resp>(sent);
  co_return routing::Resp{resp.status, std::move(resp.body)};
}

boost::asio::awaitable<Sent> Engine::call(std::string method, std::string path,
                                          std::optional<boost::json::value> body, const net::Headers& headers) {
  net::Req req{std::move(method), std::move(path), std::move(body), headers};
  // `req` is not moved here, because a 401 sends the same method, path and body again.
  net::Called first = co_await net->call(req);
  if (!first) co_return Stop{Stop::Kind::offline, first.error().text};
  if (first.value().status == 426) co_return Stop{Stop::Kind::update, {}};
  // Every status but 401 and 426 goes back as a response, 500 included; judging it is up to the
  // caller.
  if (first.value().status != 401) co_return std::move(first).value();

  // One renewal and one repeat per call: a second 401 ends in sign_in, so a session the server
  // keeps refusing can't loop.
  if (!co_await token->refresh()) co_return Stop{Stop::Kind::sign_in, {}};
  auto renewed = co_await token->headers();
  if (!renewed) co_return Stop{Stop::Kind::sign_in, {}};
  // The old headers belong to the refused session, so the repeat needs the renewed ones.
  req.headers = std::move(*renewed);
  net::Called second = co_await net->call(std::move(req));
  if (!second) co_return Stop{Stop::Kind::offline, second.error().text};
  if (second.value().status == 426) co_return Stop{Stop::Kind::update, {}};
  if (second.value().status == 401) co_return Stop{Stop::Kind::sign_in, {}};
  co_return std::move(second).value();
}

boost::asio::awaitable<void> Engine::announce(Touched touched) {
  if (touched.empty()) co_return;
  // The job borrows the record and the engine, both alive until it is awaited.
  auto events = co_await blocking(pool_, [this, record = &touched]() -> Result<std::vector<hub::AppEvent>> {
    // The follow-up comes before the events are read, so they are built from the database as it
    // leaves it. The label is set for this step alone and doesn't stay on the pool's thread.
    for (const std::string& film : record->brief_films()) {
      sync::as_origin(sync::you, [&] { context::follow_quietly(db, film); });
    }
    auto r = db.read();
    return record->events_in(*r);
  });
  if (!events) {
    spdlog::warn("sync: the window wasn't told what changed: {}", events.error().to_string());
    co_return;
  }
  // Sending starts once the whole list is built, so a failed read sends none of it.
  for (hub::AppEvent& e : events.value()) hub.send(std::move(e));
}

}  // namespace quorvella_core::sync::worker

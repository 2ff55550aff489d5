/*
 * Follows the wished film with one socket at a time and decides how long to stay away after each
 * failure. The page's calls store into `FilmLive`; `follow` reads the wish, gets token headers,
 * connects and hands the socket to `session`, whose `Open::loop` sends changes and passes what it
 * hears to the `Room`. The loop's `End` comes back to `follow`, which picks the next wait from it.
 * Wishes and cursors are compared by version, while their bells merely wake a sleeper, so several
 * quick changes can collapse into the latest one.
 */
#include "core/sync/film/presence.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/reads/settings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/live/own_strand.hpp"

namespace quorvella_core::sync::film {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// These waits are long because repeating the same attempt soon is unlikely to end differently;
// `wait_or_moved` cuts them short when the wish names another film or none.
constexpr milliseconds not_a_room = 3600s;
constexpr milliseconds refused_wait = 3600s;  // 403, 404
constexpr milliseconds old_app_wait = 600s;
constexpr milliseconds no_token_wait = 10s;
constexpr milliseconds out_wait = 3600s;
constexpr milliseconds replaced_wait = 600s;
constexpr milliseconds widest_step = 60s;
constexpr auto healthy = 30s;
constexpr std::size_t longest_place = 128;
constexpr std::size_t most_sel = 64;

using steady = std::chrono::steady_clock;

bool names(const Want& w, const std::string& project) { return w.project_id && *w.project_id == project; }

// Half the step plus a random part of it: between half the step and the whole.
milliseconds next_backoff(milliseconds backoff, milliseconds retry_from) {
  // With `retry_from` at 1000 ms the first wait falls between 500 and 1000. If 700 was drawn, the
  // next step is 1400 and the wait 700 to 1400; at the 60 s cap it is 30 to 60 s. Callers pass
  // back the wait drawn, not the step, so growth can be slower than doubling.
  milliseconds step = backoff.count() == 0 ? retry_from : std::min(2 * backoff, widest_step);
  auto h = static_cast<std::uint64_t>(std::max<std::int64_t>(step.count(), 0)) / 2;
  thread_local std::mt19937_64 random{std::random_device{}()};
  return milliseconds(static_cast<std::int64_t>(h + random() % (h + 1)));
}

// Any other code, or none at all, counts as lost and is retried with the growing backoff; the two
// named codes lead to the fixed waits in `follow`.
End by_close(std::optional<std::uint16_t> code) {
  if (code == 4000) return End::replaced;
  if (code == 4004) return End::out;
  return End::lost;
}

asio::awaitable<void> until_moved(const FilmLive& film, std::string project) {
  for (;;) {
    // The bell is emptied before the wish is read: a change made after the read rings it again and
    // ends the wait below, where the other order could swallow that ring.
    film.wish.bell().try_take();
    if (!names(film.wish.value(), project)) co_return;
    co_await film.wish.bell().wait();
  }
}

// One open socket's state and its handling of what the room says.
struct Open {
  live::Socket& socket;
  Room& room;
  const FilmLive& film;
  Times times;
  // When the cursors heard are next told to the room's listeners; none while nothing is pending.
  std::optional<steady::time_point> tell_cursors_at;

  // Text that isn't strict JSON, isn't an object, or has no known "t" is dropped and the socket
  // stays open.
  void heard(const std::string& text) {
    auto parsed = quorvella_base::json::parse_strict(text);
    if (!parsed) return;
    const json::value& v = parsed.value();
    const json::object* o = v.if_object();
    const json::value* t = o != nullptr ? o->if_contains("t") : nullptr;
    if (t == nullptr || !t->is_string()) return;
    const auto& kind = t->get_string();
    if (kind == "hello") {
      if (const auto* you = o->if_contains("you"); you != nullptr && you->is_string())
        room.set_you(std::string(you->get_string()));
      const auto* people = o->if_contains("people");
      if (people == nullptr || !people->is_array()) return;
      bool any = false;
      // `room.here` stands first so that it runs for the whole list; with `any` first, the short
      // circuit would skip everyone after the first change.
      for (const auto& m : people->get_array()) any = room.here(m) || any;
      if (any) room.tell_people();
    } else if (kind == "here") {
      if (room.here(v)) room.tell_people();
    } else if (kind == "cur") {
      room.cur(v);
      // The first cursor sets the deadline and later ones leave it alone: heard at 0, 20 and 40
      // ms, they are told together at about 50 ms.
      if (!tell_cursors_at) tell_cursors_at = steady::now() + times.cursor_every;
    } else if (kind == "bye") {
      const auto* d = o->if_contains("d");
      if (room.bye(d != nullptr && d->is_string() ? std::string(d->get_string()) : std::string())) {
        room.tell_people();
        // Due at once, so the loop tells it later in this same round; a deadline already pending
        // is kept.
        if (!tell_cursors_at) tell_cursors_at = steady::now();
      }
    }
  }

  // A send failed: when the room closed the socket meanwhile, its code says why.
  End unsent() {
    // Texts still queued before the close are discarded, since the session is over either way.
    while (auto m = socket.take()) {
      if (m->kind == live::Socket::Message::Kind::close) return by_close(m->code);
      if (m->kind == live::Socket::Message::Kind::ended) break;
    }
    return End::lost;
  }

  asio::awaitable<bool> send(std::string text) { co_return co_await socket.send(std::move(text)); }

  asio::awaitable<End> loop() {
    const std::string project = room.project_id();
    auto [first, wish_seen] = film.wish.get();
    // The wish moved while the socket was opening: it isn't wanted any more.
    if (!names(first, project)) {
      co_await film::bye(socket);
      co_return End::moved;
    }
    Want last_want = std::move(first);
    // A cursor set before the socket opened goes after its next change; one set while the first
    // message is on its way is a change.
    std::uint64_t cursor_seen = film.own_cursor.version();
    std::string hello = here_msg(last_want);
    if (!co_await send(std::move(hello))) co_return unsent();

    std::optional<Cursor> last_cursor;
    auto now = steady::now();
    // Set one interval back, so the first cursor change isn't held up by the sending gap.
    steady::time_point cursor_sent_at = now - times.cursor_every;
    std::optional<steady::time_point> send_cursor_at;
    std::optional<steady::time_point> pong_due;
    steady::time_point next_ping = now + times.ping_every;
    // Listening from here on: what comes in meanwhile is looked at in the first round.
    auto ex = co_await asio::this_coro::executor;
    live::Wakes wakes(ex, {socket.arrived(), film.wish.bell(), film.own_cursor.bell()});

    // Each round looks at every source once, so none waits behind a busy other.
    for (;;) {
      bool busy = false;
      // One message per round; `busy` then brings the loop round again without sleeping, so a
      // queue is drained while cursors and pings still get their turn.
      if (auto m = socket.take()) {
        busy = true;
        using Kind = live::Socket::Message::Kind;
        if (m->kind == Kind::text) {
          // The answer to a ping is this bare word, not JSON, so it is caught before `heard` would
          // drop it.
          if (m->data == "pong")
            pong_due.reset();
          else
            heard(m->data);
        } else if (m->kind == Kind::close) {
          co_return by_close(m->code);
        } else if (m->kind == Kind::ended) {
          co_return End::lost;
        }
      }

      film.wish.bell().try_take();
      if (film.wish.version() != wish_seen) {
        busy = true;
        auto [want, version] = film.wish.get();
        wish_seen = version;
        if (!names(want, project)) {
          co_await film::bye(socket);
          co_return End::moved;
        }
        // A wish set again with the same tab and place raises the version but sends nothing.
        if (!(want.tab == last_want.tab && want.place == last_want.place)) {
          last_want = std::move(want);
          std::string text = here_msg(last_want);
          if (!co_await send(std::move(text))) co_return unsent();
        }
      }

      film.own_cursor.bell().try_take();
      if (auto version = film.own_cursor.version(); version != cursor_seen) {
        busy = true;
        cursor_seen = version;
        // With a 50 ms gap and the last cursor sent at 1000, a change at 1020 is due at 1050, and
        // another at 1030 leaves that time alone. A change at 1200 is due immediately.
        if (!send_cursor_at) send_cursor_at = std::max(cursor_sent_at + times.cursor_every, steady::now());
      }

      now = steady::now();
      if (send_cursor_at && now >= *send_cursor_at) {
        busy = true;
        send_cursor_at.reset();
        // Read when it is due, not when it changed, so the newest position goes out and those in
        // between are skipped. `last_cursor` starts as none, so no "off" is sent before a first
        // cursor.
        auto current = film.own_cursor.value();
        if (!(current == last_cursor)) {
          std::string text = cur_msg(current);
          if (!co_await send(std::move(text))) co_return unsent();
          cursor_sent_at = steady::now();
          last_cursor = std::move(current);
        }
      }
      if (tell_cursors_at && now >= *tell_cursors_at) {
        busy = true;
        tell_cursors_at.reset();
        room.tell_cursors();
      }
      if (now >= next_ping) {
        busy = true;
        next_ping = now + times.ping_every;  // a late tick isn't made up
        std::string ping = "ping";
        if (!co_await send(std::move(ping))) co_return unsent();
        // A pong already awaited keeps its deadline; otherwise, with `pong_within` longer than
        // `ping_every`, each new ping would push it back and a dead socket would go unnoticed.
        if (!pong_due) pong_due = steady::now() + times.pong_within;
      }
      if (pong_due && now >= *pong_due) {
        spdlog::info("who's here: no pong; a new socket");
        co_return End::lost;
      }
      if (busy) continue;

      // Sleeps until the earliest deadline unless a source rings first: with a ping due in 8 s and
      // a cursor in 30 ms, it wakes after 30 ms. `next_ping` is always set, so the sleep has an
      // end.
      auto due = next_ping;
      for (const auto& at : {send_cursor_at, tell_cursors_at, pong_due})
        if (at) due = std::min(due, *at);
      co_await wakes.wait(due);
    }
  }
};

}  // namespace

void FilmLive::here(std::optional<std::string> project_id, std::optional<json::value> tab,
                    std::optional<std::string> place) {
  // Starts from an empty wish, so a tab or place that is missing or rejected clears the earlier
  // one.
  Want w;
  w.project_id = std::move(project_id);
  if (tab && tab->is_object()) w.tab = std::move(tab);
  if (place && !place->empty() && place->size() <= longest_place) w.place = std::move(place);
  // Noted before `w` is moved from.
  const bool no_film = !w.project_id;
  wish.set(std::move(w));
  if (no_film) own_cursor.set(std::nullopt, true);
}

void FilmLive::cursor(std::string_view project_id, std::optional<Cursor> c) {
  auto w = wish.value();
  if (!w.project_id || *w.project_id != project_id) return;
  // An unusable cursor becomes none instead of being ignored, so an open session that had sent one
  // goes on to send "off".
  if (c && (!std::isfinite(c->x) || !std::isfinite(c->y) || c->place.empty())) c.reset();
  if (c && c->sel.size() > most_sel) c->sel.resize(most_sel);
  own_cursor.set(std::move(c));
}

std::string_view name(End end) {
  switch (end) {
    case End::moved: return "Moved";
    case End::out: return "Out";
    case End::replaced: return "Replaced";
    case End::lost: return "Lost";
  }
  // Reached by a value outside the enumerators, which an enum class can hold through a cast.
  return "Lost";
}

asio::awaitable<void> bye(live::Socket& socket) { co_await socket.bye(); }

asio::awaitable<void> wait_or_moved(const FilmLive& film, live::Clock& clock, milliseconds d, std::string project_id) {
  // The `||` finishes with whichever side ends first and cancels the other, so no timer or bell
  // wait is left behind.
  co_await (clock.sleep(d) || until_moved(film, std::move(project_id)));
}

asio::awaitable<End> session(live::Socket& socket, Room& room, const FilmLive& film, Times times) {
  Open open{socket, room, film, times, std::nullopt};
  co_return co_await open.loop();
}

namespace {

asio::awaitable<void> follow(std::string base, std::shared_ptr<net::AccessToken> token, db::Db db, hub::Hub hub,
                             std::shared_ptr<FilmLive> film, live::Options options) {
  live::Clock& clock = *options.clock;
  milliseconds backoff{0};
  bool refreshed = false;
  for (;;) {
    // `seen` belongs to the wish just read; waiting for a change from that version also notices
    // one made before the wait begins.
    auto [want, seen] = film->wish.get();
    if (!want.project_id) {
      co_await film->wish.changed(seen);
      continue;
    }
    // A copy, because the wish may change during the awaits below while the address, the room and
    // the waits must stay with one film.
    const std::string project = *want.project_id;
    auto url = film_url(base, project);
    if (!url) {
      co_await wait_or_moved(*film, clock, not_a_room, project);
      continue;
    }
    auto headers = co_await token->headers();
    if (!headers) {
      co_await wait_or_moved(*film, clock, no_token_wait, project);
      continue;
    }
    // Copied for each attempt, so changed times apply from the next connection, not to an open
    // one.
    Times times = *film->times.locked();
    auto opened = co_await live::connect(*url, *headers, options.socket);
    if (!opened) {
      const live::Refused& r = opened.error();
      const auto* status = r.status();
      // 0 stands for a failure without an HTTP status, which falls through to the backoff.
      const std::uint16_t code = status != nullptr ? status->status : 0;
      if (code == 403 || code == 404) {
        co_await wait_or_moved(*film, clock, refused_wait, project);
      } else if (code == 426) {
        co_await wait_or_moved(*film, clock, old_app_wait, project);
      } else if (code == 401 && !refreshed) {
        // The first 401 renews the token and, if that works, tries again without a wait. The flag
        // stays set until a socket opens, so a second 401 takes the backoff instead of refreshing
        // in a tight loop.
        refreshed = true;
        if (!co_await token->refresh()) co_await wait_or_moved(*film, clock, no_token_wait, project);
      } else {
        milliseconds wait = next_backoff(backoff, times.retry_from);
        // The server's longer wait wins and becomes the new backoff: 120 s is waited in full,
        // after which the cap brings the next draw back to 30 to 60 s.
        if (status != nullptr && status->retry_after && *status->retry_after > wait) wait = *status->retry_after;
        backoff = wait;
        spdlog::debug("who's here: no socket refused={} wait_ms={}", r.debug(), wait.count());
        co_await wait_or_moved(*film, clock, wait, project);
      }
      continue;
    }
    refreshed = false;
    auto you = reads::current_user(db);
    // When the user can't be read the room starts with an empty name, which a "hello" with a "you"
    // text replaces.
    Room room(project, you ? std::move(you.value()) : std::string(), db, hub);
    const auto opened_at = clock.monotonic();
    End end = co_await session(*opened.value(), room, *film, times);
    // Dropped here, not at the end of the turn, because the waits below can last an hour.
    opened.value().reset();
    room.empty();
    // A short-lived socket keeps the backoff growing: after 5 s open with a backoff of 4 s, the
    // next wait is 4 to 8 s. After 40 s open it starts again from `retry_from`.
    if (clock.monotonic() - opened_at >= healthy) backoff = 0ms;
    spdlog::debug("who's here: socket ended end={}", name(end));
    switch (end) {
      // No wait: the next turn reads the new wish and opens its room, or sleeps if no film is
      // named.
      case End::moved: break;
      case End::out: co_await wait_or_moved(*film, clock, out_wait, project); break;
      case End::replaced: co_await wait_or_moved(*film, clock, replaced_wait, project); break;
      case End::lost:
        backoff = next_backoff(backoff, times.retry_from);
        co_await wait_or_moved(*film, clock, backoff, project);
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> run(std::string base, std::shared_ptr<net::AccessToken> token, db::Db db, hub::Hub hub,
                          std::shared_ptr<FilmLive> film, live::Options options) {
  co_await live::on_own_strand(
      follow(std::move(base), std::move(token), std::move(db), std::move(hub), std::move(film), std::move(options)));
}

bool start(runtime::Runtime& rt, const std::string& base, std::shared_ptr<net::AccessToken> token, db::Db db,
           hub::Hub hub, std::shared_ptr<FilmLive> film, live::Options options) {
  // A null `film` is refused as well, because `follow` dereferences it on its first step.
  if (!live::ws_url(base) || !film) return false;
  asio::co_spawn(rt.net_executor(),
                 run(base, std::move(token), std::move(db), std::move(hub), std::move(film), std::move(options)),
                 asio::detached);
  return true;
}

}  // namespace quorvella_core::sync::film

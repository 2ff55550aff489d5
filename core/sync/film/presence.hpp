#pragma once
// The film room: the live presence of the film the window shows. The page's presence commands
// set the wish (`FilmLive`: film, tab, place, and this user's cursor); one task (`run`) follows
// it, keeping at most one socket open to that film's room, publishing the wish and the cursor
// (at most one cursor message per `cursor_every`), handing what the room says to its member list
// (`Room`) and waiting between attempts, each wait cut short when the wished film changes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/locks/locked.hpp"
#include "core/sync/film/messages.hpp"
#include "core/sync/film/room.hpp"
#include "core/sync/film/watch.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/live/socket.hpp"
#include "core/sync/net/transport.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_core::sync::film {

struct Times {
  std::chrono::milliseconds ping_every = std::chrono::seconds(10);
  std::chrono::milliseconds pong_within = std::chrono::seconds(5);
  std::chrono::milliseconds cursor_every{50};  // least gap between cursors sent; gathering of those heard
  std::chrono::milliseconds retry_from = std::chrono::seconds(1);
};

// The wish, one per program, shared with the façade and the task. Neither call blocks.
class FilmLive {
 public:
  // `tab` is kept only when an object, `place` only when 1 to 128 bytes. No film also clears
  // the cursor.
  void here(std::optional<std::string> project_id, std::optional<boost::json::value> tab,
            std::optional<std::string> place);
  // Nothing unless the wish names `project_id`. A cursor with a coordinate that isn't finite or
  // an empty place is none; its selection is cut to 64.
  void cursor(std::string_view project_id, std::optional<Cursor> cursor);

  Watch<Want> wish;
  Watch<std::optional<Cursor>> own_cursor;
  locks::Locked<Times> times;
};

// Why one socket ended.
enum class End { moved, out, replaced, lost };
// "Moved", "Out", "Replaced", "Lost".
std::string_view name(End end);

// Starts `run` on the run-time for the program's life; false (nothing started) when the base has
// no socket address.
bool start(runtime::Runtime& rt, const std::string& base, std::shared_ptr<net::AccessToken> token, db::Db db,
           hub::Hub hub, std::shared_ptr<FilmLive> film, live::Options options);

// The task; never ends. It runs on a strand of its own, whatever executor it is spawned on.
boost::asio::awaitable<void> run(std::string base, std::shared_ptr<net::AccessToken> token, db::Db db, hub::Hub hub,
                                 std::shared_ptr<FilmLive> film, live::Options options);

// The loop of one open socket to `project_id`'s room, until it ends. This and `wait_or_moved`
// race their waits with `||`: they are awaited on a strand or an executor of one thread.
boost::asio::awaitable<End> session(live::Socket& socket, Room& room, const FilmLive& film, Times times);

// Until `d` passed or the wish no longer names `project_id` (a new tab or place keeps waiting).
boost::asio::awaitable<void> wait_or_moved(const FilmLive& film, live::Clock& clock, std::chrono::milliseconds d,
                                           std::string project_id);

// A close with 1000, given at most 2 s; its outcome ignored.
boost::asio::awaitable<void> bye(live::Socket& socket);

}  // namespace quorvella_core::sync::film

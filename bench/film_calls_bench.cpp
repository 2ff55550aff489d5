// Film tool calls: 1,000 ledgered like_image calls from 20 chats at once, sent as film lines by
// the scripted fake host, against the same writes (the reservation, the like, the completion,
// the event-log row) called in order on one thread on a database seeded alike, in the
// transactions the dispatcher uses (the completion and its event-log row commit together). One
// run; the p99 per call of each side is printed (ours: from the reservation to the event-log row).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/assistant/host/supervisor.hpp"
#include "core/canvas/write.hpp"
#include "core/open/open.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/tools.hpp"
#include "core/runs/runner.hpp"
#include "core/store/hash.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace host = quorvella_core::assistant::host;
namespace db = quorvella_core::db;
namespace qb = quorvella_bench;
using Clock = std::chrono::steady_clock;

// Call i goes to chat i % chats on both sides, so each chat gets 50 of the 1,000 calls.
constexpr int chats = 20;
constexpr int calls = 1000;
constexpr const char* film_id = "prj_bench";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy because it sorts. For 1,000 values the index is 1000 * 99 / 100 = 990, the 991st
// smallest; the division rounds down, so the index stays below the size. An empty list gives 0.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

// Ends the program at the first failed write, naming the step, so that no figure is printed for a
// database that was only partly filled.
template <class T>
void must(const quorvella_core::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
}

// A film of `calls` pictures in one run, and its chats.
std::vector<std::string> seed(const db::Db& d, const std::filesystem::path& dir) {
  std::vector<std::string> chat_ids;
  // The film's rows are written under the system origin and the chats, further down, under the
  // person's. The rows go in parents first, as each one names the id of a row before it.
  quorvella_core::sync::as_origin(quorvella_core::sync::system, [&] {
    // This connection is kept until the lambda ends. The chats are created after that, since
    // create_chat is given the database and not this connection.
    auto w = d.conn();
    // The film's id serves as its slug too, and the context path is built in SQL from the
    // directory, so two values fill four columns.
    must(w->execute("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES (?1, 'Bench', ?1, ?2, "
                    "?2 || '/context.md', '2026-01-01T00:00:00.000000000Z')",
                    film_id, dir.string()),
         "film");
    must(w->execute("INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position) VALUES "
                    "('scn_1', ?1, 'S01', '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z', 'scene', 0)",
                    film_id),
         "scene");
    must(w->execute("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                    "updated_at, scene_id) VALUES ('run_1', ?1, 'm', '', '{\"prompt\":\"\",\"model_id\":\"m\",\"aspect\":"
                    "\"16:9\",\"count\":1,\"references\":[]}', 'done', 'user', '2026-01-01T00:00:00.000000000Z', "
                    "'2026-01-01T00:00:00.000000000Z', 'scn_1')",
                    film_id),
         "run");
    for (int i = 0; i < calls; ++i) {
      // The hash is i + 1 as 64 hex digits, so each picture has its own: img_0 ends in 1 and
      // img_999 in 3e8. The liked column isn't given, so the schema decides its first value.
      must(w->execute("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, ext) VALUES "
                      "(?1, 'run_1', ?2, ?3, 64, 48, ?4, '2026-01-01T00:00:00.000000000Z', 'scn_1', 'png')",
                      fmt::format("img_{}", i), film_id, i, fmt::format("{:064x}", i + 1)),
           "picture");
    }
  });
  quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
    for (int c = 0; c < chats; ++c) {
      auto chat = quorvella_core::repo::chats::create_chat(d, film_id, "chat");
      if (!chat) std::exit(1);
      // The order of the ids matters to the callers, which pick a call's chat by its index in this
      // list.
      chat_ids.push_back(chat.value().id);
    }
  });
  return chat_ids;
}

// Doubled braces are literal ones in a format string: args_of(7) gives {"image_id":"img_7"}. Both
// sides build their arguments here, so they ask for the same likes.
std::string args_of(int i) { return fmt::format(R"({{"image_id":"img_{}"}})", i); }

// Gives the milliseconds from the request to the end of the last chat's calls. The parameters are
// taken by value, so they live in the coroutine's frame across its suspensions. Failures are only
// printed here; main then counts the logged calls and stops if the number is wrong.
asio::awaitable<double> through_lines(host::Supervisor s, std::vector<std::string> chat_ids) {
  const auto t0 = Clock::now();
  auto r = co_await s.request("go", boost::json::object{});
  if (!r) std::fprintf(stderr, "the burst failed: %s\n", r.error().to_string().c_str());
  // Every film line came before the request's reply, so each call is counted by now.
  for (const std::string& chat : chat_ids) {
    // The chats are waited for in turn while the calls of the others go on, so the total is set by
    // the slowest chat and is not a sum over chats.
    auto w = co_await s.wait_for_tools(chat, std::chrono::minutes(5));
    if (!w) std::fprintf(stderr, "calls still running\n");
  }
  co_return ms_since(t0);
}

// Seconds of the day of a stamp.
double seconds_of(const std::string& stamp) {
  // Reads the hour at 11, the minute at 14 and twelve characters of seconds with nanoseconds at
  // 17. A time of 01:02:03.500000000 gives 3600 + 120 + 3.5 = 3723.5. The day is dropped, so a
  // difference has meaning only between two stamps of one day.
  return std::stod(stamp.substr(11, 2)) * 3600 + std::stod(stamp.substr(14, 2)) * 60 + std::stod(stamp.substr(17, 12));
}

}  // namespace

// Runs our side to its end, host stopped, before the reference starts, each on a database file of
// its own filled by the same seed function. Returns 1 when a step of the set-up or the count of
// logged calls fails.
int main() {
  qb::Scratch scratch("film_calls");
  quorvella_core::runtime::Runtime rt;

  // Ours.
  auto ours_db = quorvella_core::open::open_account(scratch.path() / "ours.db");
  if (!ours_db) return 1;
  const std::vector<std::string> chat_ids = seed(ours_db.value(), scratch.path() / "ours");
  const std::string script = (scratch.path() / "script").string();
  {
    std::string text;
    for (int i = 0; i < calls; ++i) {
      const std::string& chat = chat_ids[static_cast<std::size_t>(i % chats)];
      // The call's id holds its chat and i, which makes it unique: i = 21 goes to the chat at
      // index 1 and ends in t1:21. The JSON comes in as an argument, so its braces need no
      // doubling.
      text += fmt::format("go raw {}\n", quorvella_base::json::write(boost::json::object{
                                             {"kind", "film"},
                                             {"id", fmt::format("f{}", i)},
                                             {"chatId", chat},
                                             {"turnId", "t1"},
                                             {"operation", "like_image"},
                                             {"callId", fmt::format("pi:{}:t1:{}", chat, i)},
                                             {"args", quorvella_base::json::parse_strict(args_of(i)).value()}}));
    }
    // Has to come last, because through_lines takes the reply as the sign that all film lines were
    // sent. This is a plain string and no format, so the braces stay as written.
    text += "go reply {}\n";
    // The script is written and closed before the supervisor is made, and its path goes into the
    // environment, which a child process inherits.
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", script.c_str(), 1);
  auto film = std::make_shared<quorvella_core::film::Film>(
      ours_db.value(), quorvella_core::runs::Runner(ours_db.value(), {}, rt.executor(), rt.blocking()),
      quorvella_core::hub::Hub());
  host::Supervisor s(quorvella_test::paths::fake_host, film, {}, rt);
  // The film lines name a chat and the turn t1, so each chat is registered and has that turn begun
  // before the burst is sent.
  for (const std::string& chat : chat_ids) {
    (void)s.register_chat(film_id, chat).value();
    if (!s.begin_turn(chat, "t1", false, std::nullopt)) return 1;
  }
  (void)rt.wait(s.process());
  // The host's process was waited for just above, so its start is not part of this time.
  const double ours = *rt.wait(through_lines(s, chat_ids));
  // Times per call come from the stamps in the database, since the calls overlap and no single
  // place here sees one begin and end.
  std::vector<double> our_calls;
  {
    auto r = ours_db.value().read();
    // The join pairs a call with its event-log row by the call's id. A call without such a row
    // gives no result, and so shows up as a missing one in the count below.
    auto each = r->for_each(
        "SELECT t.created_at, e.ts, t.state FROM tool_calls t JOIN events e ON e.ref_id = t.tool_use_id AND e.kind = "
        "'tool_call'",
        [&](const db::Row& row) -> quorvella_core::Result<void> {
          BOOST_OUTCOME_TRY(auto start, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(auto end, row.get<std::string>(1));
          BOOST_OUTCOME_TRY(auto state, row.get<std::string>(2));
          if (state != "done") std::fprintf(stderr, "a call didn't complete\n");
          our_calls.push_back((seconds_of(end) - seconds_of(start)) * 1000);
          return quorvella_core::success();
        });
    // Exactly one row per call is required: a call never logged makes the count too small, and one
    // logged twice makes it too large.
    if (!each || our_calls.size() != static_cast<std::size_t>(calls)) {
      std::fprintf(stderr, "%zu calls were logged\n", our_calls.size());
      return 1;
    }
  }
  // The supervisor is a parameter and not a capture, because a coroutine keeps its parameters in
  // its own frame, while captures stay in the lambda object.
  auto ended = [](host::Supervisor sup) -> asio::awaitable<bool> {
    co_await sup.terminate();
    co_return true;
  };
  (void)rt.wait(ended(s));

  // The reference: the same writes, one call after another on this thread.
  auto ref_db = quorvella_core::open::open_account(scratch.path() / "ref.db");
  if (!ref_db) return 1;
  const std::vector<std::string> ref_chats = seed(ref_db.value(), scratch.path() / "ref");
  std::vector<double> ref_calls;
  const auto t0 = Clock::now();
  // One origin scope covers the whole loop, so all the reference's writes are made as the
  // assistant's.
  quorvella_core::sync::as_origin(quorvella_core::sync::assistant, [&] {
    for (int i = 0; i < calls; ++i) {
      // The call's clock starts before its arguments are parsed and hashed, so that work counts
      // towards the reference's time.
      const auto t = Clock::now();
      const std::string& chat = ref_chats[static_cast<std::size_t>(i % chats)];
      const std::string call = fmt::format("pi:{}:t1:{}", chat, i);
      const auto args = quorvella_base::json::parse_strict(args_of(i)).value();
      const std::string hash = quorvella_core::store::hash(quorvella_base::json::sorted(args));
      if (!quorvella_core::repo::tools::reserve_tool_call(ref_db.value(), film_id, chat, "t1", call, "like_image", hash))
        std::exit(1);
      // The like is a write of its own, after the reservation and outside the transaction that
      // completes the call.
      auto liked = quorvella_core::canvas::write::set_liked(ref_db.value(), film_id, fmt::format("img_{}", i), true);
      if (!liked) std::exit(1);
      // Boost.JSON turns a braced list into an object when each element is a pair starting with a
      // string, so the inner braces give an object with three keys.
      const boost::json::value result = boost::json::object{
          {"kind", "json"}, {"value", {{"image_id", fmt::format("img_{}", i)}, {"liked", true}, {"ok", true}}}};
      // If the completion fails, its error leaves the lambda before the event-log row is written,
      // and must then ends the program.
      must(ref_db.value().atomic([&](db::Tx& tx) -> quorvella_core::Result<void> {
        BOOST_OUTCOME_TRY(quorvella_core::repo::tools::complete_tool_call(tx, film_id, chat, call, result));
        quorvella_core::repo::settings::log_event(tx, film_id, "tool_call", call,
                                                  boost::json::object{{"ok", true}, {"tool", "like_image"}});
        return quorvella_core::success();
      }),
           "complete");
      // Taken after atomic has returned, so the time covers the whole transaction.
      ref_calls.push_back(ms_since(t));
    }
  });
  const double ref = ms_since(t0);
  // The figures compared are the total times of the two sides; the p99 per call stands only in the
  // labels.
  qb::figure(fmt::format("1,000 like_image calls from 20 chats through the host's lines (p99 per call {:.2f} ms)",
                         p99(our_calls)),
             fmt::format("the same writes in order on one thread, p99 {:.2f} ms", p99(ref_calls)),
             {ours, qb::peak_kib()}, {ref, qb::peak_kib()});
  return 0;
}

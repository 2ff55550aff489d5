// Host events: 8 chats streaming 50,000 events (deltas, tool steps, messages with usage) through
// the runtime's host-event path on a WAL database, as the host-event loop takes them when they
// are all queued (in order, bursts of at most `burst_max` lines, each in one blocking job),
// against the same repository writes called alone in the same order on a database of its own
// (medians of runs in turns). Then the same stream sent through a channel of the host's size
// (1024) at the pace the goal allows (the reference's median time × 1.5 for the whole stream)
// to the host-event loop, awaiting each event alone and applying queued bursts in one job: its
// longest lag (events sent and not yet applied) and any events it lost are printed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/assistant/host/events.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/work/words.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/hub/broadcast.hpp"
#include "core/open/open.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/work.hpp"
#include "core/runs/runner.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace art = quorvella_core::assistant::runtime;
namespace host = quorvella_core::assistant::host;
namespace work = quorvella_core::assistant::work;
namespace repo = quorvella_core::repo;
namespace db = quorvella_core::db;
namespace sync = quorvella_core::sync;
namespace qb = quorvella_bench;
using boost::json::object;
using Clock = std::chrono::steady_clock;

constexpr int chats = 8;
constexpr int events = 50'000;
constexpr std::size_t channel = 1024;
constexpr const char* film_id = "prj_bench";

template <class T>
T must(quorvella_core::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

std::vector<std::string> seed(const db::Db& d, const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  sync::as_origin(sync::system, [&] {
    auto w = d.conn();
    must(w->execute("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES (?1, 'Bench', ?1, ?2, "
                    "?2 || '/context.md', '2026-01-01T00:00:00.000000000Z')",
                    film_id, dir.string()),
         "film");
  });
  sync::as_origin(sync::you, [&] {
    for (int c = 0; c < chats; ++c) ids.push_back(must(repo::chats::create_chat(d, film_id, "chat"), "chat").id);
  });
  return ids;
}

// A turn of each chat journaled and started, as a send does.
std::vector<std::string> start_turns(const db::Db& d, const std::vector<std::string>& chat_ids) {
  std::vector<std::string> turns;
  sync::as_origin(sync::assistant, [&] {
    for (const std::string& chat : chat_ids) {
      auto t = must(repo::agent::prepare_agent_turn(d, chat, boost::json::value(object{{"text", "go on"}}), "s1",
                                                    std::nullopt, {}, std::nullopt, std::nullopt),
                    "turn");
      must(repo::agent::agent_turn_started(d, t.turn_id, {}), "started");
      turns.push_back(t.turn_id);
    }
  });
  return turns;
}

// The 8 chats' events interleaved as they arrive: in each chat's stream of ten, seven deltas,
// a tool's start and end, and a message with its usage.
std::vector<object> stream(const std::vector<std::string>& chat_ids, const std::vector<std::string>& turns) {
  std::vector<object> out;
  out.reserve(events);
  for (int i = 0; i < events; ++i) {
    const auto c = static_cast<std::size_t>(i % chats);
    const int n = i / chats;  // the event's place in its chat's stream
    object line{{"kind", "event"}, {"version", 1}, {"chatId", chat_ids[c]}, {"turnId", turns[c]}, {"seq", n + 1}};
    const std::string call = fmt::format("c{}", n / 10);
    switch (n % 10) {
      case 3:
        line["event"] = "tool_start";
        line["name"] = "mcp__quorvella__list_scenes";
        line["id"] = call;
        break;
      case 6:
        line["event"] = "tool_end";
        line["id"] = call;
        line["text"] = "12 scenes";
        break;
      case 9:
        line["event"] = "assistant";
        line["id"] = fmt::format("m{}", n / 10);
        line["text"] = fmt::format("The harbour at dawn opens scene {}, then the crane over the boats.", n / 10);
        line["usage"] = object{{"input", 1200 + n}, {"output", 80}, {"estimatedUsd", 0.004}};
        break;
      default:
        line["event"] = "delta";
        line["text"] = fmt::format("word {} ", n);
    }
    out.push_back(std::move(line));
  }
  return out;
}

struct Ours {
  db::Db d;
  art::AssistantRuntime ar;
  std::vector<std::shared_ptr<art::Session>> sessions;
  std::vector<std::string> chat_ids;
  std::vector<std::string> turns;
};

// New turns for every session; the lines of their stream.
std::vector<object> next_turns(Ours& o) {
  o.turns = start_turns(o.d, o.chat_ids);
  for (std::size_t c = 0; c < o.sessions.size(); ++c) {
    must(o.ar.host().begin_turn(o.chat_ids[c], o.turns[c], false, std::nullopt), "host turn");
    o.sessions[c]->begin_turn(o.turns[c]);
  }
  return stream(o.chat_ids, o.turns);
}

// The lines as the host-event loop takes them when they are all queued: in order, in bursts of
// at most `art::burst_max` lines, each burst applied in one blocking job.
asio::awaitable<bool> in_bursts(art::AssistantRuntime ar, std::uint64_t generation, std::vector<object>& lines) {
  for (std::size_t i = 0; i < lines.size(); i += art::burst_max) {
    std::vector<art::AssistantRuntime::HostLine> burst;
    for (std::size_t j = i; j < std::min(lines.size(), i + art::burst_max); ++j) {
      burst.push_back({generation, std::move(lines[j])});
    }
    co_await ar.on_host_events(std::move(burst));
  }
  co_return true;
}

// The host-event loop's shape: items in arrival order, each awaited before the next; with
// `bursts`, the events found queued behind one (at most `art::burst_max` in all, as the loop
// takes them) are applied with it in one blocking job.
asio::awaitable<bool> loop(art::AssistantRuntime ar, quorvella_core::hub::Receiver<host::HostEvent> rx, bool bursts,
                           std::atomic<int>& handled, std::atomic<std::uint64_t>& lost) {
  namespace hub = quorvella_core::hub;
  hub::AsyncReceiver<host::HostEvent> in(std::move(rx), co_await asio::this_coro::executor);
  std::optional<hub::Received<host::HostEvent>> next;
  for (;;) {
    if (!next) next = co_await in.recv();
    hub::Received<host::HostEvent> r = std::move(*next);
    next.reset();
    if (auto* e = std::get_if<host::HostEvent>(&r)) {
      auto* ev = std::get_if<host::HostEvent::Event>(&e->what);
      if (ev && bursts) {
        std::vector<art::AssistantRuntime::HostLine> burst{{e->generation, std::move(ev->value)}};
        while (burst.size() < art::burst_max && (next = in.try_recv())) {
          auto* more = std::get_if<host::HostEvent>(&*next);
          auto* line = more ? std::get_if<host::HostEvent::Event>(&more->what) : nullptr;
          if (!line) break;
          burst.push_back({more->generation, std::move(line->value)});
          next.reset();
        }
        const auto count = static_cast<int>(burst.size());
        co_await ar.on_host_events(std::move(burst));
        handled.fetch_add(count, std::memory_order_release);
        continue;
      }
      if (ev) co_await ar.on_host_event(e->generation, ev->value);
      handled.fetch_add(1, std::memory_order_release);
    } else if (auto* l = std::get_if<hub::Lagged>(&r)) {
      lost += l->missed;
      handled.fetch_add(static_cast<int>(l->missed), std::memory_order_release);
    } else {
      co_return true;
    }
  }
}

struct Reference {
  db::Db d;
  std::vector<std::string> chat_ids;
  std::string provider;
  std::string model;
  repo::work::StepDescription running;
  repo::work::StepDescription done;
};

// The writes `on_host_event` makes for the lines, called alone in the same order.
void writes(const Reference& r, const std::vector<object>& lines) {
  sync::as_origin(sync::assistant, [&] {
    for (const object& l : lines) {
      const std::string_view turn = l.at("turnId").as_string();
      if (!must(repo::agent::agent_event_sequence(r.d, turn, l.at("seq").as_int64()), "sequence")) std::exit(1);
      const std::string_view type = l.at("event").as_string();
      if (type == "tool_start") {
        auto d = r.running;
        d.tool_use_id = std::string(l.at("id").as_string());
        must(repo::work::add_step(r.d, turn, d), "step");
      } else if (type == "tool_end") {
        auto d = r.done;
        d.tool_use_id = std::string(l.at("id").as_string());
        must(repo::work::finish_step(r.d, turn, d), "finish");
      } else if (type == "assistant") {
        must(repo::chats::add_message(r.d, l.at("chatId").as_string(), "assistant",
                                      object{{"anchor", nullptr}, {"text", l.at("text")}}),
             "message");
        const object& u = l.at("usage").as_object();
        must(repo::agent::record_agent_usage(r.d, r.provider, r.model, "chat", turn, l.at("id").as_string(),
                                             u.at("input").as_int64(), u.at("output").as_int64(),
                                             u.at("estimatedUsd").as_double()),
             "usage");
      }
    }
  });
}

// The stored rows both sides must agree on.
std::string rows(const db::Db& d) {
  auto r = d.read();
  return fmt::format(
      "{} messages, {} steps ({} running), {} usage rows",
      must(r->query_value<std::int64_t>("SELECT count(*) FROM messages WHERE role = 'assistant'"), "count"),
      must(r->query_value<std::int64_t>("SELECT count(*) FROM chat_steps"), "count"),
      must(r->query_value<std::int64_t>("SELECT count(*) FROM chat_steps WHERE state = 'running'"), "count"),
      must(r->query_value<std::int64_t>("SELECT count(*) FROM agent_api_usage"), "count"));
}

}  // namespace

// An argument sets the number of timed runs of each side (5 by default).
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  qb::Scratch scratch("host_events");
  quorvella_core::runtime::Runtime rt;
  std::printf("load before: ");
  std::fflush(stdout);
  qb::shell("cut -d' ' -f1-3 /proc/loadavg");

  const std::string script = (scratch.path() / "script").string();
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("open reply {\"sessionFile\":\"s1\",\"anchor\":null}\n", f);
    std::fclose(f);
  }
  ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", script.c_str(), 1);

  db::Db ours_db = must(quorvella_core::open::open_account(scratch.path() / "ours.db"), "open");
  if (must(ours_db.read()->query_value<std::string>("PRAGMA journal_mode"), "journal") != "wal") {
    std::fprintf(stderr, "the database is not in WAL mode\n");
    return 1;
  }
  quorvella_core::hub::Hub hub;
  auto film = std::make_shared<quorvella_core::film::Film>(
      ours_db, quorvella_core::runs::Runner(ours_db, {}, rt.executor(), rt.blocking()), hub);
  art::Config config;
  config.host_path = quorvella_test::paths::fake_host;
  config.sessions_root = scratch.path() / "agent";
  Ours o{ours_db, art::AssistantRuntime(ours_db, hub, film, config, rt), {}, seed(ours_db, scratch.path() / "ours"), {}};
  o.ar.set_api_key("anthropic", quorvella_base::Secret("sk-bench"));
  for (const std::string& chat : o.chat_ids) {
    auto opened = [](art::AssistantRuntime a, std::string id)
        -> asio::awaitable<std::optional<quorvella_core::Result<std::shared_ptr<art::Session>>>> {
      co_return co_await a.session(std::move(id));
    };
    o.sessions.push_back(must(std::move(**rt.wait(sync::scope(sync::assistant, opened(o.ar, chat)))), "session"));
  }
  const std::uint64_t generation = o.sessions.front()->generation;

  Reference ref{must(quorvella_core::open::open_account(scratch.path() / "ref.db"), "open"), {},
                o.sessions.front()->provider, o.sessions.front()->model, {}, {}};
  ref.chat_ids = seed(ref.d, scratch.path() / "ref");
  {
    const boost::json::value none = nullptr;
    const work::Words start = work::words(ref.d, film_id, "list_scenes", none, work::StepPhase::running());
    const work::Words end = work::words(ref.d, film_id, "list_scenes", none, work::StepPhase::done("12 scenes"));
    ref.running = {start.icon, start.title, "running", std::nullopt, start.detail};
    ref.done = {end.icon, end.title, "done", std::nullopt, end.detail};
  }

  // Each side makes its turns and builds its lines alike, then streams them.
  const auto [ours_ms, ref_ms] = qb::medians_in_turns(
      runs,
      [&] {
        std::vector<object> lines = next_turns(o);
        (void)rt.wait(sync::scope(sync::assistant, in_bursts(o.ar, generation, lines)));
      },
      [&] { writes(ref, stream(ref.chat_ids, start_turns(ref.d, ref.chat_ids))); });
  const std::string ours_rows = rows(o.d);
  const std::string ref_rows = rows(ref.d);
  std::printf("ours: %s\nreference: %s\n", ours_rows.c_str(), ref_rows.c_str());
  if (ours_rows != ref_rows) {
    std::fprintf(stderr, "the two sides stored different rows\n");
    return 1;
  }
  qb::figure("8 chats streaming 50,000 host events through on_host_events, queued bursts (WAL)",
             "the same repository writes alone, in order", {ours_ms, qb::peak_kib()}, {ref_ms, qb::peak_kib()});

  // The stream at the goal's pace through a channel of the host's size, to a loop awaiting each
  // event alone and to one applying what it finds queued in one job.
  for (const bool bursts : {false, true}) {
    const std::vector<object> lines = next_turns(o);
    const auto span = std::chrono::duration<double, std::milli>(ref_ms * 1.5);
    std::atomic<int> handled{0};
    std::atomic<std::uint64_t> lost{0};
    int longest = 0;
    std::optional<quorvella_core::hub::Sender<host::HostEvent>> tx(std::in_place, channel);
    auto done = asio::co_spawn(rt.executor(),
                               sync::scope(sync::assistant, loop(o.ar, tx->subscribe(), bursts, handled, lost)),
                               asio::use_future);
    const auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(span * (static_cast<double>(i) / events));
      while (Clock::now() < due) std::this_thread::yield();
      tx->send(host::HostEvent{host::HostEvent::Event{lines[static_cast<std::size_t>(i)]}, generation});
      longest = std::max(longest, i + 1 - handled.load(std::memory_order_acquire));
    }
    tx.reset();
    done.get();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("paced stream, %s: 50,000 events sent over %.0f ms, all handled after %.0f ms; longest lag %d "
                "(the channel holds %zu), %llu lost\n",
                bursts ? "queued bursts in one job" : "each event alone", span.count(), took, longest, channel,
                static_cast<unsigned long long>(lost.load()));
    std::fflush(stdout);
  }

  auto ended = [](host::Supervisor sup) -> asio::awaitable<bool> {
    co_await sup.terminate();
    co_return true;
  };
  (void)rt.wait(ended(o.ar.host()));
  std::printf("load after: ");
  std::fflush(stdout);
  qb::shell("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}

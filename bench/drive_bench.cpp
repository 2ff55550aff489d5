// Driving many local runs on the fake fal, in one run: 1,000 runs driven at once (each
// submitted, polled three times, its result fetched and its four 200 KB pictures downloaded and
// stored) against the same 1,000 driven one after another. Waits are milliseconds (the shipped
// `Timing` scaled), so the figure is the runner's own cost: wall time, the most threads and the
// most resident memory seen while each side ran, and polling's cost per run (requests, CPU per
// status cycle).
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/pictures.hpp"
#include "core/sync/scope.hpp"
#include "gen/fal/client.hpp"
#include "tests/fakes/fake_fal.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace runs = quorvella_core::runs;
using namespace std::chrono_literals;

namespace {

// Runs per film. The seeded rows, the list of ids and the final check all use this number, so a
// change here carries through to each of them.
constexpr int count = 1'000;
constexpr int pictures = 4;

// A noisy PNG of about 200 KB: noise does not compress.
std::string picture(int seed) {
  namespace store = quorvella_core::store;
  // Seeding with the picture's index gives the same noise on every launch and different noise for
  // each picture.
  std::mt19937 random(static_cast<unsigned>(seed));
  // 256 x 256 pixels of 3 bytes are 196,608 bytes. As noise hardly shrinks, the PNG comes out near
  // that size.
  store::Decoded pixels{256, 256, 3, store::Depth::U8, std::vector<std::byte>(256 * 256 * 3)};
  for (auto& b : pixels.data) b = std::byte(random() & 0xff);
  auto png = qb::checked([&] { return store::encode(pixels, store::Format::Png); });
  return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

// Every wait a thousandth of the shipped one.
runs::Timing quick() {
  // The waits are not all scaled alike: submit waits are divided by 1,000, poll waits by 100 and
  // the answer limit by 10.
  runs::Timing t;
  for (auto& w : t.submit_waits) w /= 1000;
  t.submit_wait_max /= 1000;
  t.poll_wait /= 100;
  t.poll_wait_max /= 100;
  t.answer_limit /= 10;
  return t;
}

// SQL for one film and its runs, made by a recursive query that counts from 1 to `count`. The runs
// start as 'submitting', so driving them covers the whole path from the submission on. Their ids,
// such as prj_apart_run_00001, must keep the five-digit form that `main` builds again. Doubled
// braces are fmt's escape for the literal ones in the JSON.
std::string seed(const std::string& film, const fs::path& dir) {
  return fmt::format(
      "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('{0}', 'Film', '{0}', '{1}', "
      "'{1}/context.md', 'x');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2}) "
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at) "
      "SELECT printf('{0}_run_%05d', i), '{0}', 'nano-banana-2', 'a lighthouse', "
      "'{{\"prompt\":\"a lighthouse\",\"model_id\":\"nano-banana-2\",\"aspect\":\"16:9\",\"count\":1,"
      "\"references\":[]}}', 'submitting', 'user', printf('2026-01-01T00:00:%05d', i), 'x' FROM n;",
      film, dir.string(), count);
}

// The 8 steps over the label "Threads:", and `atol` skips the blanks after it. If the line is not
// found the result is 0, which leaves a running maximum unchanged.
long threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  return 0;
}

// The kernel gives this value in KiB, and `atol` stops at the unit that follows the digits.
long rss_kib_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// User and system time of the whole process, all threads together, so the sampler's own share is
// included. For example, 2 s and 500,000 µs make 2,500 ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// What one side cost. The request counts and the CPU time are differences over that side alone,
// while the thread and memory values are the highest samples.
struct Seen {
  qb::Side side;
  long threads = 0;
  double cpu = 0;
  std::size_t statuses = 0;
  std::size_t requests = 0;
};

// Runs `work` while a sampler notes the most threads and resident memory of the process.
template <class F>
Seen sampled(const quorvella_test::FakeFal& fake, F work) {
  Seen seen;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    // While it runs, only the sampler touches the two peak fields. The calling thread writes other
    // fields and returns the whole only after the join, so no lock is needed. The thread count
    // includes the sampler itself.
    while (!done.load()) {
      seen.threads = std::max(seen.threads, threads_now());
      seen.side.peak_kib = std::max(seen.side.peak_kib, rss_kib_now());
      // Samples are about 5 ms apart, so a shorter spike can pass unseen.
      std::this_thread::sleep_for(5ms);
    }
  });
  // The fake keeps one growing list of requests for both sides. What is already there is counted
  // first and subtracted later, or the second side would be charged with the first side's
  // requests.
  const std::size_t asked_before = fake.requests().size();
  std::size_t statuses_before = 0;
  for (const auto& r : fake.requests()) statuses_before += r.path.ends_with("/status");
  const double cpu0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  work();
  // The clock is read before the sampler is stopped, so waiting for its last sleep is not part of
  // the wall time.
  seen.side.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  seen.cpu = cpu_ms() - cpu0;
  done = true;
  sampler.join();
  auto all = fake.requests();
  seen.requests = all.size() - asked_before;
  for (const auto& r : all) seen.statuses += r.path.ends_with("/status");
  seen.statuses -= statuses_before;
  return seen;
}

void check_done(const quorvella_core::db::Db& db, const std::string& film) {
  auto done = qb::checked([&] {
    return db.read()->query_value<std::int64_t>("SELECT count(*) FROM runs WHERE project_id = ?1 AND status = 'done'",
                                                film);
  });
  auto images = qb::checked(
      [&] { return db.read()->query_value<std::int64_t>("SELECT count(*) FROM images WHERE project_id = ?1", film); });
  // Expects 1,000 finished runs and 4,000 pictures. Anything else ends the program before a figure
  // is printed for work that was not completed.
  if (done != count || images != count * pictures) {
    fmt::print(stderr, "{}: {} runs done, {} pictures\n", film, done, images);
    std::exit(1);
  }
}

// The runner's own tasks run as the system's writes, as `Runner::spawn` does.
boost::asio::awaitable<void> driven(const runs::Runner& runner, const std::string& id) {
  return quorvella_core::sync::scope(quorvella_core::sync::system, runs::Runner::drive(runner, id));
}

}  // namespace

int main() {
  qb::Scratch scratch("drive");
  quorvella_test::FakeFal fake("fal-bench-key", 64);
  // Builds one JSON answer for all runs, with a comma before each entry but the first. It lists
  // four file addresses on the fake, so every run downloads the same four pictures.
  std::string manifest = R"({"images":[)";
  for (int i = 0; i < pictures; ++i) {
    fake.file(fmt::format("p{}.png", i), picture(i));
    manifest += fmt::format(R"({}{{"url":"{}"}})", i ? "," : "", fake.file_url(fmt::format("p{}.png", i)));
  }
  fake.output(manifest + "]}");
  // Three states to go through before the result is ready, matching the three polls named in the
  // printed figure.
  fake.lifecycle({"IN_QUEUE", "IN_PROGRESS", "COMPLETED"});

  // Each side gets its own film and its own 1,000 unsubmitted runs in the same database. With one
  // shared film the second side would find its runs already done.
  auto db = qb::seeded_db(scratch.path() / "drive.db", seed("prj_apart", scratch.path() / "apart") +
                                                           seed("prj_together", scratch.path() / "together"));
  // Declared before the runner, which uses its executors, and so destroyed after it.
  quorvella_core::runtime::Runtime rt;
  runs::Runner runner(db, quick(), rt.executor(), rt.blocking());
  const std::string base = fake.base();
  // All three addresses are the fake's, and the key is the one the fake was made with.
  runner.set_fal(qb::checked([&] {
    return quorvella_gen::fal::FalClient::make(rt.executor(), "fal-bench-key", {base, base, base, 10s, 120s});
  }));
  // Must give exactly the ids that `seed` inserts: run 7 of prj_apart is prj_apart_run_00007.
  auto ids = [](const std::string& film) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back(fmt::format("{}_run_{:05d}", film, i));
    return out;
  };

  const Seen apart = sampled(fake, [&] {
    for (const auto& id : ids("prj_apart")) {
      // Waiting on the future inside the loop is what makes this side sequential: the next run
      // starts only when this one has ended. `get` also rethrows whatever the run threw.
      boost::asio::co_spawn(rt.executor(), driven(runner, id), boost::asio::use_future).get();
    }
  });
  check_done(db, "prj_apart");

  const Seen together = sampled(fake, [&] {
    std::vector<std::future<void>> all;
    for (const auto& id : ids("prj_together")) {
      // Here the futures are only collected, so all the runs are started before the first wait.
      // The side ends when the slowest run does.
      all.push_back(boost::asio::co_spawn(rt.executor(), driven(runner, id), boost::asio::use_future));
    }
    for (auto& f : all) f.get();
  });
  check_done(db, "prj_together");

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  qb::figure(fmt::format("{} runs driven at once (submit, 3 polls, result, {} pictures of 200 KB)", count, pictures),
             "the same runs one after another", together.side, apart.side);
  fmt::print("peak threads: at once {}, one after another {}\n", together.threads, apart.threads);
  for (const auto* s : {&together, &apart}) {
    // Totals are divided by the number of runs, so 3,000 status requests read as 3.0 per run. The
    // floor of 1 avoids dividing by zero if no status was ever asked for.
    fmt::print(
        "{}: {:.1f} requests per run, {:.1f} status requests per run, CPU {:.3f} ms per status cycle "
        "({:.1f} ms per run in all)\n",
        s == &together ? "at once" : "one after another", double(s->requests) / count, double(s->statuses) / count,
        s->cpu / std::max<std::size_t>(1, s->statuses), s->cpu / count);
  }
  fmt::print("machine load (1, 5, 15 min): {:.1f} {:.1f} {:.1f} on {} processors\n", load[0], load[1], load[2],
             std::thread::hardware_concurrency());
  return 0;
}

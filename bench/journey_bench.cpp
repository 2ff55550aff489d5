// The journey's steps timed end to end, as a person meets them: the program (this binary, started
// as the journey's tests start it) on its page under an X display, against quorvella-server run
// as ./run.sh runs it. Each step is timed from the person's action to what it leaves:
//   generate    the Generate press to the batch's pictures shown on the page;
//   canvas      the picture dropped on the board to its node in the account's rows;
//   note        "Add note" to the note in the account's rows, and to the rows of a second
//               computer of the same account (a core of its own in this process, syncing).
// The drop and the note are timed from the moment the page made the person's event (its clock is
// whole milliseconds, which can only lengthen them); beside each, from the probe's moment before
// its script reached the page, which adds the script's own delivery.
// The reference of each is the same step's core call alone, against the same server, in the
// same run, on the journey's own computer once its program has quit (its home opened as a core
// in this process): the prompt typed into the composer and the press through the façade, then
// the batch's rows pulled and each picture asked for as the page's grid asks (brought here and
// sized); the node's canvas batch and its row; the note's batch and its row here and on the
// second computer. Each call starts with the sync engine quiet; so does the journey's note, which
// the page adds after a pause as long as a person's writing of it: the probe types at once, and a
// note added within a second of the passes the steps before it set going, on either computer,
// waits out the second the sync loop keeps between passes, which the reference never meets.
// Beside them, one round trip of
// the loopback server (the account's own request for the server's version, the median of 20).
// Goal: no step waits more than 2 × its core call plus one round trip.
//
// Run it inside tests/support/keyring-session.sh on a display, from the release build:
//   xvfb-run -a tests/support/keyring-session.sh build/release/bench/journey_bench [runs]
// Each run starts its own server, signs in on the page, starts the program again and takes the
// steps to the canvas once (the marks of tests/app/journey/journey.cpp); then the calls of the
// reference, three times each (their median).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/state/init.hpp"
#include "app/version.hpp"
#include "bench/seeded.hpp"
#include "core/api/canvas.hpp"
#include "core/api/generate.hpp"
#include "core/repo/ids.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/variants/answers.hpp"
#include "tests/app/journey/journey.hpp"
#include "tests/app/smoke/copy.hpp"

namespace {

namespace fs = std::filesystem;
namespace api = quorvella_core::api;
namespace account = quorvella_core::account;
namespace ops = quorvella_core::canvas::ops;
namespace state = quorvella_app::state;
namespace sync = quorvella_core::sync;
using journey_test::Rows;
using journey_test::ServerProcess;
using quorvella_bench::sql_text;
using Clock = std::chrono::steady_clock;

constexpr int reference_runs = 3;
// How long the sync engine takes to go quiet after a change: its quiet wait, a pass, and the
// second it keeps between passes, with room to spare.
constexpr std::chrono::milliseconds settle{2500};
// About as long as a person takes to write the journey's note; past the passes that the steps
// before it set going on both computers.
constexpr std::chrono::milliseconds note_pause{4000};
// The journey's steps this benchmark takes: from the film to the canvas (the sign-in before,
// in a start of its own).
const std::size_t last_step = static_cast<std::size_t>(
    std::find(journey_test::steps.begin(), journey_test::steps.end(), "canvas") - journey_test::steps.begin() + 1);

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "journey_bench: %s\n", why.c_str());
  std::exit(1);
}

// The moments each of `asked` (rows and a query) first answers something, polled together on
// one thread every quarter millisecond (every millisecond added half a millisecond on average to
// steps of a few); 0 for those that hadn't by `until` (a moment, which may move).
struct Asked {
  Rows* rows;
  std::string sql;
  std::int64_t at = 0;
};
void watch(std::vector<Asked>& asked, const std::atomic<std::int64_t>& until) {
  while (now_ns() < until.load()) {
    bool all = true;
    for (Asked& a : asked) {
      if (a.at == 0 && !(*a.rows)(a.sql).empty()) a.at = now_ns();
      all = all && a.at != 0;
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
}

// Each query answers nothing until its rows are there.
std::string note_rows(const std::string& text) {
  return "SELECT count(*) FROM notes WHERE text = " + sql_text(text) + " HAVING count(*) > 0";
}
// The pictures of the press of `prompt` in the rows.
std::string picture_rows(const std::string& prompt) {
  return "SELECT count(*) FROM images i JOIN runs r ON r.id = i.run_id WHERE r.prompt = " + sql_text(prompt) +
         " HAVING count(*) > 0";
}
const std::string card_rows =
    "SELECT count(*) FROM canvas_nodes WHERE deleted_at IS NULL AND image_id IN "
    "(SELECT id FROM images WHERE liked = 1) HAVING count(*) > 0";

// ---- the program, started as the journey's tests start it ----

// The program in `home` for the journey's steps from `first` to before `last`; its wait status.
int program(const fs::path& home, const account::BuiltIn& service, std::size_t first, std::size_t last) {
  const char* display = std::getenv("DISPLAY");
  // Its log beside its marks, out of the table's way.
  const pid_t pid = quorvella_test::start_copy(
      {"",
       display != nullptr ? display : "",
       {"QUORVELLA_JOURNEY_HOME=" + home.string(), fmt::format("QUORVELLA_JOURNEY_STEPS={} {} 0", first, last),
        "QUORVELLA_JOURNEY_SERVER=" + service.base + " " + service.authorize + " " + service.ca_file->string(),
        fmt::format("QUORVELLA_JOURNEY_PAUSE={}", note_pause.count())},
       false,
       home / "program.log"});
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The journey's marks: "step what" → the moment.
std::map<std::string, std::int64_t> marks(const fs::path& home) {
  std::map<std::string, std::int64_t> out;
  for (const std::string& line : journey_test::lines_in(home / "marks")) {
    std::istringstream in(line);
    std::string step, what;
    std::int64_t at = 0;
    if (in >> step >> what >> at) out[step + " " + what] = at;
  }
  return out;
}

std::vector<std::string> split(const std::string& rows) {
  std::vector<std::string> out;
  std::istringstream in(rows);
  for (std::string one; std::getline(in, one, ',');) out.push_back(one);
  return out;
}

// ---- a computer of the account as a core of its own in this process ----

struct Computer {
  std::unique_ptr<quorvella_core::runtime::Runtime> rt;
  std::optional<state::Built> built;
  ~Computer() {
    built.reset();
    rt.reset();
  }
  const api::Core& core() const { return built->core; }
};

std::unique_ptr<Computer> start(const fs::path& home, const account::CloudConfig& cloud) {
  auto c = std::make_unique<Computer>();
  c->rt = std::make_unique<quorvella_core::runtime::Runtime>();
  auto built = state::init(*c->rt, state::folders(home / "data" / quorvella_app::app_id, home, cloud.env),
                           [](const fs::path&) { return std::nullopt; }, cloud);
  if (!built) fail("a computer didn't start: " + built.error());
  c->built.emplace(std::move(built).value());
  return c;
}

bool is_signed_in(const Computer& c) { return c.built->account->view().phase == account::Phase::signed_in; }

// Signed in by password; started again when the sign-in asks for it (to open the account's own
// folder).
std::unique_ptr<Computer> signed_in(const fs::path& home, const account::CloudConfig& cloud) {
  auto c = start(home, cloud);
  auto ended = c->rt->wait(c->built->account->sign_in_password(journey_test::email, journey_test::password));
  if (!ended || !*ended) fail("the second computer's sign-in failed");
  if (ended->value().value_or(false)) {
    c.reset();
    c = start(home, cloud);
  }
  if (!is_signed_in(*c)) fail("the second computer isn't signed in");
  return c;
}

template <class T>
T checked(api::Answer<T> a, const char* what) {
  if (!a) fail(fmt::format("{}: {}", what, a.error().text));
  return std::move(a).value();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- one run ----

struct Figures {
  double generate = 0, generate_rows = 0, canvas = 0, note = 0, note_other = 0;
  // From the probe's moments, before its script reached the page.
  double canvas_probe = 0, note_probe = 0;
};

struct Run {
  Figures ours, reference;
  double round_trip = 0;
  double drop_to_note = 0;  // on the page, for the note's wait on the sync engine's last pass
};

Run one_run() {
  Run r;
  quorvella_test::TempDir root;
  const fs::path home = root.path() / "journey";
  const fs::path other_home = root.path() / "other";
  fs::create_directories(home);
  ServerProcess server(root.path() / "server");
  if (!server.answers()) fail("the server didn't answer: " + server.log());
  const account::BuiltIn service = server.service();

  // The sign-in on the page, in a start of its own.
  int status = program(home, service, 0, 1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(fmt::format("the sign-in's start ended with {}", status));
  // The second computer: the same account in another home, with keyring entries of its own.
  account::CloudConfig other_cloud = account::CloudConfig::from_env(quorvella_app::version, service);
  other_cloud.env += "-other";
  auto other = signed_in(other_home, other_cloud);

  // The steps; the rows are watched meanwhile.
  std::atomic<std::int64_t> until{now_ns() + std::int64_t{300} * 1'000'000'000};
  Rows journey_rows(home), other_rows(other_home);
  std::vector<Asked> asked{{&journey_rows, picture_rows(journey_test::prompt)},
                           {&journey_rows, card_rows},
                           {&journey_rows, note_rows(journey_test::note_text)},
                           {&other_rows, note_rows(journey_test::note_text)}};
  std::thread watching([&] { watch(asked, until); });
  status = program(home, service, 1, last_step);
  // The second computer may still be pulling the note.
  until = now_ns() + std::int64_t{5} * 1'000'000'000;
  watching.join();
  const std::int64_t pictures_at = asked[0].at, card_at = asked[1].at, note_at = asked[2].at, note_other_at = asked[3].at;
  for (const std::string& line : journey_test::lines_in(home / "report"))
    if (!line.ends_with(" ok")) fail("the journey failed: " + line);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(fmt::format("the journey's start ended with {}", status));
  auto m = marks(home);
  for (const char* k :
       {"generate pressed", "generate shown", "canvas dropped", "canvas released", "note added", "note sent"})
    if (m[k] == 0) fail(std::string("no mark ") + k);
  for (const Asked& a : asked)
    if (a.at == 0) fail("a row never came: " + a.sql);
  r.ours.generate = ms(m["generate shown"] - m["generate pressed"]);
  r.ours.generate_rows = ms(pictures_at - m["generate pressed"]);
  r.ours.canvas = ms(card_at - m["canvas released"]);
  r.ours.canvas_probe = ms(card_at - m["canvas dropped"]);
  r.ours.note = ms(note_at - m["note sent"]);
  r.ours.note_probe = ms(note_at - m["note added"]);
  r.ours.note_other = ms(note_other_at - m["note sent"]);
  r.drop_to_note = ms(m["note added"] - m["canvas dropped"]);

  // The reference: the journey's own computer again, as a core in this process, once its program
  // has quit.
  auto here = start(home, account::CloudConfig::from_env(quorvella_app::version, service));
  if (!is_signed_in(*here)) fail("the journey's computer isn't signed in");
  const api::Core& core = here->core();
  Rows here_rows(home);
  const std::string film =
      here_rows(fmt::format("SELECT id FROM projects WHERE name = {}", sql_text(journey_test::film_name)));
  const std::string scene = here_rows(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S02'", film));
  const std::string liked = here_rows("SELECT id FROM images WHERE liked = 1");
  if (film.empty() || scene.empty() || liked.empty()) fail("the journey's film isn't in the rows");
  const std::string canvas_id = checked(api::canvas_get(core, film, scene), "canvas_get").id;
  // Each call once the sync engine is quiet, as the journey's steps come to it: past the start's
  // first pull and the pushes of the call before (a pass waits a second after the last).
  const auto settled = [] { std::this_thread::sleep_for(settle); };
  settled();

  std::vector<double> trips;
  for (int i = 0; i < 21; ++i) {
    const std::int64_t t0 = now_ns();
    auto up = here->rt->wait(here->built->account->probe());
    if (!up || !*up) fail("the server's version didn't come");
    if (i > 0) trips.push_back(ms(now_ns() - t0));
  }
  r.round_trip = median(trips);

  std::vector<double> generate, generate_rows, canvas, notes, notes_other;
  for (int i = 0; i < reference_runs; ++i) {
    // The press as the page sends it, its prompt typed in the composer just before; the batch's
    // pictures pulled: their rows, then each picture asked for as the page's grid asks for it.
    const std::string prompt = fmt::format("{} ({})", journey_test::prompt, i + 1);
    settled();
    quorvella_core::repo::generator::GenPatch typed;
    typed.prompt = prompt;
    const std::uint32_t count =
        sync::as_origin(sync::you, [&] { return checked(api::patch_generator(core, film, typed), "patch_generator"); })
            .settings.count;
    const std::string pictures = fmt::format(
        "SELECT group_concat(i.hash, ',') FROM images i JOIN runs r ON r.id = i.run_id WHERE r.project_id = '{}' AND "
        "r.prompt = {} HAVING count(*) > 0",
        film, sql_text(prompt));
    std::int64_t t0 = now_ns();
    sync::as_origin(sync::you, [&] { return checked(api::generate(core, film, scene, quorvella_core::repo::new_uuid(), std::nullopt), "generate"); });
    std::vector<std::string> hashes;
    while ((hashes = split(here_rows(pictures))).size() != count) {
      if (ms(now_ns() - t0) > 60'000)
        fail(fmt::format(
            "the reference's pictures never came, its runs: {}",
            here_rows(fmt::format("SELECT group_concat(status || ' ' || coalesce(error, '-'), '; ') FROM runs "
                                  "WHERE prompt = {}",
                                  sql_text(prompt)))));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    generate_rows.push_back(ms(now_ns() - t0));
    // Each asked for as the page's grid asks, all at once: brought here and sized.
    std::vector<std::thread> asks;
    for (const std::string& hash : hashes)
      asks.emplace_back([&core, hash, t0] {
        while (quorvella_core::variants::serve(core.variants_pool, hash, "256").status != 200) {
          if (ms(now_ns() - t0) > 60'000) fail("the reference's picture " + hash + " never came");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    for (std::thread& t : asks) t.join();
    generate.push_back(ms(now_ns() - t0));

    // A node of the liked picture on the board, and its row.
    ops::Create node;
    node.node.id = quorvella_core::repo::new_uuid();
    node.node.image_id = liked;
    node.node.x = 40.0 * (i + 1);
    node.node.y = 40.0 * (i + 1);
    node.node.w = 240;
    node.node.h = 135;
    std::vector<ops::CanvasOp> batch{node};
    settled();
    // Asked once just before, so that the reader's look for databases isn't timed.
    here_rows("SELECT 1");
    t0 = now_ns();
    sync::as_origin(sync::you, [&] { return checked(api::canvas_apply(core, film, canvas_id, batch, quorvella_core::repo::new_uuid(), std::nullopt), "canvas_apply"); });
    if (here_rows(fmt::format("SELECT id FROM canvas_nodes WHERE id = '{}'", node.node.id)).empty())
      fail("the reference's node isn't in the rows");
    canvas.push_back(ms(now_ns() - t0));

    // A note on the picture, its row here and on the second computer.
    const std::string text = fmt::format("A second look at the water ({})", i + 1);
    ops::NoteCreate n;
    n.note.id = quorvella_core::repo::new_uuid();
    n.note.image_id = liked;
    n.note.x = 0.25;
    n.note.y = 0.25;
    n.note.text = text;
    batch = {n};
    settled();
    here_rows("SELECT 1");
    t0 = now_ns();
    sync::as_origin(sync::you, [&] { return checked(api::canvas_apply(core, film, canvas_id, batch, quorvella_core::repo::new_uuid(), std::nullopt), "note"); });
    if (here_rows(note_rows(text)).empty()) fail("the reference's note isn't in the rows");
    notes.push_back(ms(now_ns() - t0));
    std::vector<Asked> there{{&other_rows, note_rows(text)}};
    const std::atomic<std::int64_t> minute{now_ns() + std::int64_t{60} * 1'000'000'000};
    watch(there, minute);
    if (there[0].at == 0) fail("the reference's note never reached the second computer");
    notes_other.push_back(ms(there[0].at - t0));
  }
  r.reference = {median(generate), median(generate_rows), median(canvas), median(notes), median(notes_other)};
  here.reset();
  other.reset();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the benchmark: the program, taking the journey's steps.
  if (!journey_test::env("QUORVELLA_JOURNEY_HOME").empty()) ::_exit(journey_test::run_program());
  if (journey_test::env("QUORVELLA_KEYRING") != "service" || journey_test::env("DISPLAY").empty()) {
    std::fprintf(stderr, "run it as: xvfb-run -a tests/support/keyring-session.sh %s [runs]\n", argv[0]);
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<Run> all;
  std::vector<std::string> loads;
  for (int i = 0; i < runs; ++i) {
    all.push_back(one_run());
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    loads.push_back(one + " " + five + " " + fifteen);
    std::fprintf(stderr, "run %d done\n", i + 1);
  }
  std::printf("journey: ours (one step each run) against the same step's core call (median of %d), ms\n", reference_runs);
  std::printf("%-4s %-34s %10s %10s %8s %8s %10s %s\n", "run", "step", "ours", "reference", "ratio", "trip", "2×ref+trip",
              "goal");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Run& r = all[i];
    const std::pair<const char*, std::pair<double, double>> rows[] = {
        {"generate: press → pictures shown", {r.ours.generate, r.reference.generate}},
        {"  of which: press → their rows", {r.ours.generate_rows, r.reference.generate_rows}},
        {"canvas: picture dropped → its row", {r.ours.canvas, r.reference.canvas}},
        {"  from the probe's drop", {r.ours.canvas_probe, r.reference.canvas}},
        {"note: Add note → its row", {r.ours.note, r.reference.note}},
        {"  from the probe's click", {r.ours.note_probe, r.reference.note}},
        {"note: Add note → second computer", {r.ours.note_other, r.reference.note_other}},
    };
    for (const auto& [name, v] : rows) {
      const double bound = 2 * v.second + r.round_trip;
      std::printf("%-4zu %-34s %10.1f %10.1f %8.2f %8.2f %10.1f %s\n", i + 1, name, v.first, v.second, v.first / v.second,
                  r.round_trip, bound, v.first <= bound ? "met" : "MISSED");
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    std::printf("run %zu: the drop to \"Add note\" on the page %.0f ms; load after it %s\n", i + 1, all[i].drop_to_note,
                loads[i].c_str());
  return 0;
}

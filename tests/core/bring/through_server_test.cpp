// A film only on this computer brought into the account through the local server with the real
// sync engine: claimed, moved, sent and checked against the account's copy until done; a second
// computer of the account then gets it.
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/store/store.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/cards.hpp"
#include "core/bring/drive/driver.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/worker/start.hpp"
#include "tests/core/bring/fixture.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"

namespace through_server_test {
namespace {

namespace fs = std::filesystem;
using quorvella_test::bring::put;
namespace worker = quorvella_core::sync::worker;
namespace drive = quorvella_core::bring::drive;
using namespace std::chrono_literals;

// One computer of an account, with its own folder, database, runtime and sync engine. Two of them
// share nothing but the server, so what the second one shows must have come through it.
struct Computer {
  Computer(quorvella_server::Server& server, const std::string& user)
      : d(quorvella_test::open_db(dir / "quorvella.db")),
        http(std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server.base(), "0.4.5",
                                                               server.ca_file().string())),
        token(std::make_shared<quorvella_test::FixedToken>(server.token_for(user))),
        engine(worker::Engine::make(d, hub, http, token, dir / "films", rt.blocking())) {
    // Signs the computer in locally: the token speaks for the user to the server, this setting
    // does so inside the database.
    pulled("INSERT INTO settings (key, value) VALUES ('user_id', '" + user + "')");
  }
  // Writes under the pull origin, so seeded rows don't count as edits made by the person at this
  // computer.
  void pulled(const std::string& sql) const {
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { quorvella_test::exec(*d.conn(), sql); });
  }
  std::string query(const std::string& sql) const { return quorvella_test::rows(*d.read(), sql); }
  // Kept apart from the constructor so that a test can seed its rows before the sync runs. The
  // worker comes first because the live connection is given its handle. A failed assertion here
  // leaves only this method, not the test that called it.
  void start(quorvella_server::Server& server) {
    handle = worker::start(rt, engine);
    quorvella_core::sync::live::Options o;
    o.socket.app_version = "0.4.5";
    o.socket.ca_file = server.ca_file().string();
    ASSERT_TRUE(quorvella_core::sync::live::start(rt, server.base(), token, *handle, o));
  }

  // Members are built in this order, whatever the constructor's list says, and destroyed in
  // reverse. The folder must exist before the database is opened in it, and the runtime before the
  // client and the engine that take its executors. The handle goes first at the end, while all it
  // may use is still there.
  quorvella_test::TempDir dir;
  quorvella_core::db::Db d;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  std::shared_ptr<quorvella_core::sync::net::Http> http;
  std::shared_ptr<quorvella_test::FixedToken> token;
  std::shared_ptr<worker::Engine> engine;
  // Empty until start() has run; the test dereferences it only after that.
  std::optional<worker::Handle> handle;
};

// The generator is fixed by the standard, so a seed gives the same bytes, and so the same hash, on
// each run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(gen());
  return out;
}

// No card is a state of its own here, "none", which is what a finished film ends with.
std::string label(const std::optional<quorvella_core::bring::Card>& c) {
  if (!c) return "none";
  using S = quorvella_core::bring::Card::State;
  switch (c->state) {
    case S::coming:
      return "coming";
    case S::here:
      return "here";
    default:
      return "other";
  }
}

TEST(BringThroughServer, ALocalFilmComesIntoTheAccountAndReachesAnotherComputer) {
  auto started = quorvella_server::Server::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(started).value();
  // The video's 90,000 bytes are repeated as a number in its row below. Both files are named by
  // their hash, which is also how the second computer asks for them.
  const std::string picture = random_bytes(70'000, 1), video = random_bytes(90'000, 2);
  const std::string ph = quorvella_base::blake3_hex(picture), vh = quorvella_base::blake3_hex(video);
  {
    // The first computer lives in this block only. Its engines and database are gone before the
    // second is made, so nothing can be served from it.
    Computer a(*server, "user-1");
    const fs::path old_dir = a.dir / "local" / "night";
    fs::create_directories(old_dir);
    // No account is given: this is what makes the film a local one, and the check for account_id
    // further down shows the change.
    a.pulled(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_l', 'Night', "
        "'night', '" +
        old_dir.string() + "', '', 't0')");
    a.pulled(
        "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_l', 'prj_l', 'S01', "
        "'t0', 't0')");
    a.pulled(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
        "updated_at, media) VALUES ('run_l', 'prj_l', 'm', 'p', '{}', 'done', 'user', 't0', 't0', 'image')");
    // A picture, a video and a document in the film's folder, each saved by the media engine.
    put(old_dir / "images" / (ph + ".png"), picture);
    put(old_dir / "videos" / (vh + ".mp4"), video);
    put(old_dir / "files" / "notes.txt", "the notes");
    a.pulled(
        "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at) VALUES ('img_l', "
        "'run_l', 'prj_l', 0, 1, 1, '" +
        ph + "', 'png', 't0')");
    a.pulled(
        "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, "
        "ext, created_at) VALUES ('vid_l', 'run_l', 'prj_l', 0, 1, 1, 1, 1, 1, 90000, '" +
        vh + "', 'mp4', 't0')");
    // The 9 is the length of "the notes", the text written to this path above.
    a.pulled(
        "INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at) VALUES "
        "('pf_l', 'prj_l', 'notes.txt', 'text', 'files/notes.txt', 9, 'x', 't0')");
    // The state is left to the column's default, so the driver starts at the beginning of its
    // work.
    a.pulled(
        "INSERT INTO bring_ins (project_id, account_id, claim_id, old_dir, started_at) VALUES ('prj_l', "
        "'user-1', 'clm_0190aaaabbbbccccddddeeeeffff0000', '" +
        old_dir.string() + "', 't0')");
    // Started only now, with the rows and files in place, so the sync never sees half a film.
    a.start(*server);
    auto media = quorvella_core::blobs::Engine::make(
        a.d, a.hub, a.http,
        quorvella_core::blobs::store::HttpStore::make_default(a.rt.executor(), server->ca_file().string()), a.token,
        a.rt);

    // The films folder is the same one the sync engine was given, so both agree on where the film
    // goes.
    drive::Ctx ctx{a.dir / "films", "Studio", a.d, a.hub, *a.handle, quorvella_core::bring::files::room,
                   &a.rt.blocking()};
    // Kept outside the loop because each step is passed what earlier steps left in it.
    drive::Announced announced;
    std::vector<std::string> cards;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (a.query("SELECT state FROM bring_ins") != "done" && std::chrono::steady_clock::now() < end) {
      (void)a.rt.wait(media->round());
      auto stepped = a.rt.wait(drive::step(ctx, announced));
      // There are two layers to check: an empty answer means the runtime stopped, and a full one
      // may still hold the step's error.
      ASSERT_TRUE(stepped && *stepped) << (stepped ? stepped->error().to_string() : "stopped");
      auto card = quorvella_core::bring::card(*a.d.read(), "prj_l");
      ASSERT_TRUE(card);
      const std::string now = label(card.value());
      // Only changes are kept, so the front is the label after the first step and the back the one
      // after the last.
      if (cards.empty() || cards.back() != now) cards.push_back(now);
      std::this_thread::sleep_for(100ms);
    }
    // This also catches the deadline, since the state then isn't "done". The zeros say that the
    // film went over without a retry or a resend.
    ASSERT_EQ(a.query("SELECT state || '|' || tries || '|' || resent FROM bring_ins"), "done|0|0");
    EXPECT_EQ(cards.back(), "none");
    EXPECT_EQ(cards.front(), "coming");
    EXPECT_EQ(a.query("SELECT account_id FROM projects"), "user-1");
    // The picture and the video are the originals, the notes the file: three in all.
    EXPECT_EQ(a.query("SELECT count(*) FROM media_files WHERE project_id = 'prj_l' AND kind IN ('original', 'file') "
                      "AND saved_at IS NOT NULL"),
              "3");
  }

  Computer b(*server, "user-1");
  b.start(*server);
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Every row the files are found by, not only the first to land: a pull can apply them apart.
  const std::string rows =
      "SELECT (SELECT count(*) FROM scenes WHERE project_id = 'prj_l') || (SELECT count(*) FROM images WHERE "
      "project_id = 'prj_l') || (SELECT count(*) FROM videos WHERE project_id = 'prj_l') || (SELECT count(*) FROM "
      "project_files WHERE project_id = 'prj_l')";
  // The four counts are joined as text, so "1111" means one of each, not a total. Running out of
  // time only ends the loop; the checks below then report what is absent.
  while (b.query(rows) != "1111" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(b.query("SELECT name FROM projects WHERE id = 'prj_l'"), "Night");
  EXPECT_EQ(b.query("SELECT code FROM scenes WHERE project_id = 'prj_l'"), "S01");
  EXPECT_EQ(b.query("SELECT count(*) FROM runs WHERE id = 'run_l'"), "1");
  // And every file, from the account's store.
  auto media = quorvella_core::blobs::Engine::make(
      b.d, b.hub, b.http,
      quorvella_core::blobs::store::HttpStore::make_default(b.rt.executor(), server->ca_file().string()), b.token,
      b.rt);
  struct Wanted {
    quorvella_core::blobs::Want want;
    std::string bytes;
  };
  // Pictures and videos are asked for by hash alone, a document by its path inside the film's
  // folder.
  for (const Wanted& w :
       {Wanted{quorvella_core::blobs::Original{ph}, picture}, Wanted{quorvella_core::blobs::Original{vh}, video},
        Wanted{quorvella_core::blobs::File{"files/notes.txt"}, std::string("the notes")}}) {
    // Nothing has fetched the bytes on this computer yet, so the call is given up to 20 seconds to
    // bring them.
    auto path = media->get("prj_l", w.want, 20s);
    ASSERT_TRUE(path) << quorvella_core::blobs::debug(w.want);
    std::ifstream in(*path, std::ios::binary);
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of binary
    // bytes.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == w.bytes) << quorvella_core::blobs::debug(w.want);
  }
}

}  // namespace
}  // namespace through_server_test

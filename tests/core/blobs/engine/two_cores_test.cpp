// One person on two whole program cores against the local server over TLS: each computer a
// database on its own data folder with its sync engine and its media engine started. A picture
// made on A is saved by A's media task and its rows reach B by sync; B brings the file when it
// shows it. Short of room, A's task evicts the picture once the server holds it, and A brings it
// back when it shows it again.

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/task.hpp"
#include "core/blobs/store/store.hpp"
#include "gen/press/press.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/core/sync/worker/two_cores_fixture.hpp"
#include "tests/server/send.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A computer of the sync tests with the media engine beside its sync engine, on the same
// database, hub, transport, token and run-time. Free space is the test's to set. The engine's
// tasks hold it until the computer's run-time ends them.
struct WithMedia {
  WithMedia(quorvella_server::Server& server, const std::string& user) : c(server, user) {
    auto store = blobs::store::HttpStore::make_default(c.rt.executor(), server.ca_file().string());
    media = blobs::Engine::make(c.d, c.hub, c.http, store, c.token, c.rt);
    media->set_free_disk([free = free](const fs::path&) { return free->load(); });
  }
  void start(quorvella_server::Server& server) {
    blobs::start(media, c.hub);
    c.start(server);
  }
  fs::path film_dir(const std::string& film) const {
    return c.query("SELECT dir FROM projects WHERE id = '" + film + "'");
  }

  quorvella_test::Computer c;
  std::shared_ptr<std::atomic<std::uint64_t>> free = std::make_shared<std::atomic<std::uint64_t>>(500'000'000'000ull);
  std::shared_ptr<blobs::Engine> media;
};

TEST(MediaTwoCores, APictureMadeOnAIsShownOnBAndComesBackToAAfterAnEviction) {
  auto started = quorvella_server::Server::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(started).value();
  auto a = std::make_unique<WithMedia>(*server, "user-1");
  auto b = std::make_unique<WithMedia>(*server, "user-1");
  a->start(*server);
  b->start(*server);
  ASSERT_TRUE(server->wait_doorbells(2));

  // A makes a film and, in it, a picture: its file first, then its rows, as the runner writes them.
  const fs::path a_film = a->c.dir / "films" / "trip";
  const std::string bytes = quorvella_test::noise(300'000, 5);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  const std::string rel = "images/" + hash + ".png";
  fs::create_directories(a_film / "images");
  std::ofstream(a_film / rel, std::ios::binary) << bytes;
  a->c.edit(
      fmt::format("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                  "('prj_t', 'Trip', 'trip', '{0}', '{0}/context.md', 't0', 'user-1', 'owner')",
                  a_film.string()));
  a->c.edit(
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
      "media) VALUES ('run_1', 'prj_t', 'm', 'p', '{}', 'done', 'user', 't1', 't1', 'image')");
  a->c.edit(
      fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) "
                  "VALUES ('img_1', 'run_1', 'prj_t', 0, 40, 20, '{}', 'png', 0, 't1')",
                  hash));
  // Once the film is in the account, the run's news wakes A's media task, which saves the picture.
  ASSERT_TRUE(quorvella_test::until(
      [&] { return a->c.query("SELECT count(*) FROM sync_state WHERE project_id = 'prj_t'") == "1"; }));
  a->c.hub.send(quorvella_core::hub::events::RunChanged{"prj_t", "run_1"});
  const std::string saved = "SELECT kind, here, saved_at IS NOT NULL FROM media_files WHERE rel = '" + rel + "'";
  ASSERT_TRUE(quorvella_test::until([&] { return a->c.query(saved) == "original|1|1"; })) << a->c.query(saved);

  // B has the picture's row by sync, not its file: showing it brings it there.
  ASSERT_TRUE(quorvella_test::until([&] { return b->c.query("SELECT hash FROM images WHERE id = 'img_1'") == hash; }))
      << b->c.query("SELECT id, hash FROM images");
  const fs::path b_film = b->film_dir("prj_t");
  ASSERT_FALSE(b_film.empty());
  EXPECT_FALSE(b->media->here("prj_t", blobs::Original{hash}));
  auto on_b = b->media->get("prj_t", blobs::Original{hash}, 20s);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, b_film / rel);
  EXPECT_EQ(bytes_of(*on_b), bytes);

  // Little room left on A: its next round takes the saved original away, the server holding it.
  a->free->store(1'000'000);
  a->c.hub.send(quorvella_core::hub::events::RunChanged{"prj_t", "run_1"});
  ASSERT_TRUE(quorvella_test::until([&] { return !quorvella_base::is_file(a_film / rel); }));
  EXPECT_TRUE(quorvella_test::until(
      [&] { return a->c.query("SELECT here FROM media_files WHERE rel = '" + rel + "'") == "0"; }));

  // Room again: A shows it, and it is brought back.
  a->free->store(500'000'000'000ull);
  auto back = a->media->get("prj_t", blobs::Original{hash}, 20s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a_film / rel);
  EXPECT_EQ(bytes_of(*back), bytes);
  EXPECT_EQ(a->c.query(saved), "original|1|1");
  // What B holds is what A made: the film's rows on both are the same.
  const char* images = "SELECT id, project_id, hash, w, h FROM images ORDER BY id";
  EXPECT_EQ(a->c.query(images), b->c.query(images));
}

// A press on an account film as the program sends it: the service's runs and pictures come back
// by pull to the computer that pressed and to another member's, whose media engine brings the
// pictures as the film's originals.
TEST(MediaTwoCores, TheServicesPicturesOfAPressReachThePresserAndAnotherMember) {
  auto started = quorvella_server::Server::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(started).value();
  (void)server->session_for("user-1", "ann@example.com");
  (void)server->session_for("user-2", "ben@example.com");
  auto a = std::make_unique<WithMedia>(*server, "user-1");
  auto b = std::make_unique<WithMedia>(*server, "user-2");
  a->start(*server);
  b->start(*server);
  ASSERT_TRUE(server->wait_doorbells(2));

  const fs::path a_film = a->c.dir / "films" / "trip";
  a->c.edit(
      fmt::format("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                  "('prj_t', 'Trip', 'trip', '{0}', '{0}/context.md', 't0', 'user-1', 'owner')",
                  a_film.string()));
  a->c.edit("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_t', 'S01', 't1', 't1')");
  ASSERT_TRUE(quorvella_test::until([&] { return server->sync().head("prj_t") >= 2; }));
  quorvella_core::runtime::Runtime rt{1};
  ASSERT_EQ(quorvella_test::send_as(rt, *server, "POST", "/v1/projects/prj_t/members", "user-1",
                                    R"({"email":"ben@example.com","role":"editor"})")
                .substr(0, 3),
            "200");
  ASSERT_TRUE(quorvella_test::until([&] { return b->c.query("SELECT count(*) FROM scenes WHERE id = 'scn_1'") == "1"; }));

  // The press's own row first, as the program writes it before it sends; then the press.
  const std::string intent = "5b1e7c40-0000-4000-8000-0000000000a1";
  const std::string run = quorvella_gen::press::run_id(intent);
  a->c.pulled(fmt::format(
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, status_note, origin, created_at, "
      "updated_at, intent_id, scene_id, media) VALUES ('{}', 'prj_t', 'm', 'a harbour at night', '{{}}', "
      "'submitting', 'Starting', 'user', 't2', 't2', '{}', 'scn_1', 'image')",
      run, intent));
  const auto body = quorvella_base::json::parse_strict(fmt::format(
      R"({{"intent_id":"{}","project_id":"prj_t","scene_id":"scn_1","settings":{{"prompt":"a harbour at night",)"
      R"("model_id":"m","aspect":"16:9","count":2,"references":[],"resolution":"1K"}},"refs":[],)"
      R"("expected_cost_usd":0.2,"accept_unknown_price":false,"retry_of":null,"origin":"user",)"
      R"("tool_use_id":null,"conversation_id":null}})",
      intent));
  auto answered = quorvella_test::await(a->c.rt.executor(), a->c.engine->request("POST", "/v1/generations", body.value()));
  const auto* resp = std::get_if<quorvella_core::routing::Resp>(&answered);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 202);

  const std::string made = fmt::format(
      "SELECT r.status, r.est_cost_usd, i.idx, i.w, i.h, i.hash FROM runs r JOIN images i ON i.run_id = r.id "
      "WHERE r.id = '{}' ORDER BY i.idx",
      run);
  auto done = [&](quorvella_test::Computer& c) { return c.query(fmt::format("SELECT status FROM runs WHERE id = '{}'", run)) == "done"; };
  ASSERT_TRUE(quorvella_test::until([&] { return done(a->c) && done(b->c); }))
      << a->c.query("SELECT id, status, status_note FROM runs") << "\n" << b->c.query("SELECT id, status FROM runs");
  EXPECT_EQ(a->c.query(made), b->c.query(made));
  const std::string hashes = b->c.query(fmt::format("SELECT hash FROM images WHERE run_id = '{}' ORDER BY idx", run));
  ASSERT_EQ(std::count(hashes.begin(), hashes.end(), ',') + 1, 2) << hashes;
  for (const std::string& hash : {hashes.substr(0, hashes.find(',')), hashes.substr(hashes.find(',') + 1)}) {
    SCOPED_TRACE(hash);
    for (WithMedia* c : {a.get(), b.get()}) {
      auto file = c->media->get("prj_t", blobs::Original{hash}, 20s);
      ASSERT_TRUE(file);
      EXPECT_EQ(quorvella_base::blake3_hex(bytes_of(*file)), hash);
      vips::VImage picture = vips::VImage::new_from_file(file->c_str());
      EXPECT_EQ(picture.width(), 1024);
      EXPECT_EQ(picture.height(), 576);
    }
  }
}

}  // namespace

// One person on two computers against the local server: a picture made on A is saved by A's
// round and brought to B when B shows it; evicted from A for want of room, it comes back when A
// shows it again.

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/store/store.hpp"
#include "core/blobs/wants.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using quorvella_test::exec;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A is the fixture's computer; B another of the same person, its film's rows as a pull brings them.
class TwoComputers : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  TwoComputers() : b_film(b_dir / "films" / "a"), b_db(quorvella_test::open_db(b_dir / "quorvella.db")) {
    fs::create_directories(b_film);
    // A has synced the film once, so its files are saved.
    exec(*db.conn(), "INSERT INTO sync_state (account_id, project_id, cursor, head) VALUES ('user-1', 'prj_a', 3, 3)");
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
      exec(*b_db.conn(),
           fmt::format("INSERT INTO settings (key, value) VALUES ('user_id', 'user-1');"
                       "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                       "('prj_a', 'A', 'a', '{0}', '{0}/context.md', 't0', 'user-1', 'owner');"
                       "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                       "updated_at) VALUES ('r1', 'prj_a', 'm', '', '{{}}', 'done', 'user', 't0', 't0');",
                       b_film.string()));
    });
    auto b_transport =
        std::make_shared<quorvella_core::sync::net::Http>(b_rt.executor(), server->base(), "test", server->ca_file().string());
    auto b_store = blobs::store::HttpStore::make_default(b_rt.executor(), server->ca_file().string());
    b_engine = blobs::Engine::make(b_db, b_hub, b_transport, b_store, token, b_rt);
  }
  ~TwoComputers() override {
    b_engine.reset();
    b_rt.stop();
  }

  quorvella_test::TempDir b_dir;
  fs::path b_film;
  quorvella_core::db::Db b_db;
  quorvella_core::runtime::Runtime b_rt{2};
  quorvella_core::hub::Hub b_hub;
  std::shared_ptr<blobs::Engine> b_engine;
};

TEST_F(TwoComputers, APictureMadeOnAIsShownOnBAndComesBackToAAfterAnEviction) {
  const std::string bytes = quorvella_test::noise(300'000, 5);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  const std::string rel = "images/" + hash + ".png";
  fs::create_directories(film / "images");
  std::ofstream(film / rel, std::ios::binary) << bytes;
  picture(hash);

  // A's round registers the new picture and saves it to the account.
  auto round = quorvella_test::await(rt.executor(), engine->round());
  ASSERT_TRUE(round.has_value()) << round.error().debug();
  EXPECT_EQ(query("SELECT kind, saved_at IS NOT NULL FROM media_files WHERE rel = '" + rel + "'"), "original|1");

  // B has its row, as a pull brings it, but not the file: showing it brings it there.
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    exec(*b_db.conn(), fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) "
                                   "VALUES ('img_b', 'r1', 'prj_a', 0, 40, 20, '{}', 'png', 0, 't0')",
                                   hash));
  });
  EXPECT_FALSE(b_engine->here("prj_a", blobs::Original{hash}));
  auto on_b = b_engine->get("prj_a", blobs::Original{hash}, 20s);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, b_film / rel);
  EXPECT_EQ(slurp(*on_b), bytes);

  // Little room left on A: the saved original leaves it, once the server confirms it holds it.
  auto free = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  engine->set_free_disk([free](const fs::path&) { return free->load(); });
  auto headers = quorvella_test::await(rt.executor(), token->headers());
  auto gone = quorvella_test::await(rt.executor(), engine->evict(*headers, false));
  ASSERT_TRUE(gone.has_value()) << gone.error().debug();
  EXPECT_EQ(gone.value(), bytes.size());
  EXPECT_FALSE(quorvella_base::is_file(film / rel));
  EXPECT_EQ(query("SELECT here FROM media_files WHERE rel = '" + rel + "'"), "0");

  // Room again: A shows it, and it is brought back.
  *free = 500'000'000'000ull;
  auto back = engine->get("prj_a", blobs::Original{hash}, 20s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, film / rel);
  EXPECT_EQ(slurp(*back), bytes);
  EXPECT_EQ(query("SELECT here, saved_at IS NOT NULL FROM media_files WHERE rel = '" + rel + "'"), "1|1");
}

}  // namespace

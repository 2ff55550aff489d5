// The cache of an account film's files against the local server: the budget, the order files
// leave in, what the server must confirm first, what is never removed, and the open film's
// small files brought ahead.

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/evict.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using quorvella_base::is_file;
using quorvella_server::Knob;
using quorvella_test::exec;
using namespace std::chrono_literals;

// Runs evictions against rows and files made by cached(), with the free disk space faked so that a
// test picks the budget by setting one number.
class Eviction : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  // The callback reads the member at the time of the call, so a test may change the free space
  // between evictions without setting it again.
  Eviction() {
    engine->set_free_disk([this](const fs::path&) { return free.load(); });
  }
  // A saved file of the film that the server holds (unless told otherwise), shown at `shown`.
  std::string cached(const std::string& rel, const std::string& bytes, std::int64_t shown, const std::string& kind = "file",
                     bool held = true, std::optional<std::string> of_size = {}) {
    fs::create_directories((film / rel).parent_path());
    std::ofstream(film / rel, std::ios::binary) << bytes;
    std::optional<std::string> of_hash;
    // The same 64 f's that the tests use as the picture's hash in the paths of its sizes.
    if (of_size) of_hash = std::string(64, 'f');
    EXPECT_TRUE(blobs::register_file(*db.conn(), "prj_a", film, blobs::Found{rel, of_hash, of_size, kind}).value());
    // Has to follow register_file, which makes the row. Setting saved_at makes the file count as
    // saved, and last_access decides its place in the order of removal.
    exec(*db.conn(), fmt::format("UPDATE media_files SET saved_at = 't', last_access = {} WHERE rel = '{}'", shown, rel));
    if (held) serve(bytes, "o");
    return rel;
  }
  // Gives the bytes freed, or the stop that ended the call. Headers are fetched anew each time
  // because evicting asks the server.
  blobs::Stopped<std::uint64_t> evict(bool urgent = false) {
    auto headers = quorvella_test::await(rt.executor(), token->headers());
    return quorvella_test::await(rt.executor(), engine->evict(*headers, urgent));
  }
  // Reads as here|saved|next_try: "0|1|0" is a file removed from disk but still saved, "1|1|0" one
  // left alone.
  std::string row(const std::string& rel) const {
    return query("SELECT here, saved_at IS NOT NULL, next_try FROM media_files WHERE rel = '" + rel + "'");
  }
  std::size_t checks() const { return server->count("POST", "/v1/blobs/check"); }

  std::atomic<std::uint64_t> free{500'000'000'000ull};
};

TEST_F(Eviction, TheBudgetIsAFifthOfTheFreeSpaceUpToFiftyGigabytes) {
  // A fifth of 100 GB is 20 GB; a fifth of 500 GB would be 100 GB and is cut to 50 GB. The largest
  // 64-bit value must also end at the cap, without overflowing on the way.
  struct Case {
    std::uint64_t free, budget;
  } cases[] = {{100'000'000'000ull, 20'000'000'000ull}, {500'000'000'000ull, 50'000'000'000ull}, {0, 0},
               {UINT64_MAX, 50'000'000'000ull}, {1'000, 200}};
  for (const auto& c : cases) {
    free = c.free;
    EXPECT_EQ(engine->budget(film), c.budget) << c.free;
  }
  // A path the system can't look at: as if unlimited.
  EXPECT_EQ(blobs::free_disk(std::string("bad\0path", 8)), UINT64_MAX);
  EXPECT_EQ(blobs::free_disk(dir / "nowhere"), UINT64_MAX);
  EXPECT_GT(blobs::free_disk(dir.path()), 0u);
}

TEST_F(Eviction, TheLeastRecentlyShownGoFirstDownToTheBudget) {
  // 150 files counted as 100 MB each: 15 GB against a budget of 10 GB (half of 20 when urgent).
  free = 100'000'000'000ull;
  // The times run against the names: f000 is shown at 1149 and f149 at 1000, so f149 is the first
  // to go.
  for (int i = 0; i < 150; ++i) cached(fmt::format("files/f{:03}.txt", i), fmt::format("file {}", i), 1000 + (149 - i));
  // The files on disk hold a few bytes; eviction adds up this column, so large sizes can be tested
  // without writing them.
  exec(*db.conn(), "UPDATE media_files SET bytes = 100000000");
  auto gone = evict(true);
  ASSERT_TRUE(gone.has_value());
  // The result is bytes freed: 100 files of 100 MB, which leaves 50 files, or 5 GB.
  EXPECT_EQ(gone.value(), 10'000'000'000ull);
  // The newest shown (the first written) stay.
  EXPECT_EQ(query("SELECT count(*), min(rel), max(rel) FROM media_files WHERE here = 1"), "50|files/f000.txt|files/f049.txt");
  EXPECT_FALSE(is_file(film / "files/f149.txt"));
  EXPECT_TRUE(is_file(film / "files/f000.txt"));
  // One request covered all 100 removed files; they aren't asked about singly.
  EXPECT_EQ(checks(), 1u);
  // Within the budget now: nothing more, nothing asked.
  ASSERT_TRUE(evict().has_value());
  EXPECT_EQ(checks(), 1u);
}

TEST_F(Eviction, UnderTwoGigabytesFreeUnconfirmedFilesAreUnsavedAndDue) {
  // A fifth of this is still 300 MB, far above the few bytes stored, so it is the low free space
  // and not the budget that makes files leave.
  free = 1'500'000'000ull;
  const std::string held = cached("files/held.txt", "held", 1);
  const std::string lost = cached("files/lost.txt", "lost", 2, "file", false);
  const std::string orig = cached("images/" + quorvella_base::blake3_hex("o") + ".png", "o", 3, "original");
  // Marks the original as already scanned, so that the check at the end can see the mark go
  // together with the file.
  exec(*db.conn(), "INSERT INTO media_scanned (project_id, hash) VALUES ('prj_a', '" + quorvella_base::blake3_hex("o") + "')");
  auto gone = evict();
  ASSERT_TRUE(gone.has_value());
  // Four bytes of "held" and one of "o"; "lost" stays because the server can't confirm it.
  EXPECT_EQ(gone.value(), 5u);
  EXPECT_EQ(row(held), "0|1|0");
  // The file stays on disk, its saved mark is cleared and next_try is 0.
  EXPECT_EQ(row(lost), "1|0|0");
  EXPECT_TRUE(is_file(film / lost));
  // An original removed is looked at again by the next scan.
  EXPECT_EQ(query("SELECT count(*) FROM media_scanned"), "0");
}

TEST_F(Eviction, OneFilmsRefusalKeepsEverythingAndAnEndedShareIsNotAsked) {
  free = 1'000'000'000ull;
  const std::string a = cached("files/a.txt", "a", 1);
  // A 403 concerns this film alone, so the call still succeeds with nothing freed. The 503 below
  // ends the whole call with an error.
  server->script("POST", "/v1/blobs/check", {Knob::json(403, R"({"error":"not_member"})")});
  auto kept = evict();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept.value(), 0u);
  EXPECT_EQ(row(a), "1|1|0");

  server->script("POST", "/v1/blobs/check", {Knob::json(503, "{}")});
  auto stopped = evict();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), blobs::Stop::server(503));

  // With the share ended the file goes without a check: the count of requests stays the same while
  // the row turns to "0|1|0".
  exec(*db.conn(), "INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('prj_a', 'user-1', 't')");
  const std::size_t before = checks();
  ASSERT_TRUE(evict().has_value());
  EXPECT_EQ(checks(), before);
  EXPECT_EQ(row(a), "0|1|0");
}

TEST_F(Eviction, NeverTheOpenFilmsSmallSizesNorAKeptFilmOrFolder) {
  free = 1'000'000'000ull;
  const std::string of = std::string(64, 'f');
  const std::string s256 = cached("variants/" + of + "/256.jpg", "256", 1, "size", true, "256");
  const std::string thumb = cached("thumbs/" + of + ".webp", "t", 2, "size", true, "thumb");
  const std::string s1024 = cached("variants/" + of + "/1024.jpg", "1024", 3, "size", true, "1024");
  // The open film keeps its 256 size and thumbnail, yet its 1024 size may go.
  engine->set_open("prj_a");
  auto gone = evict();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(row(s256), "1|1|0");
  EXPECT_EQ(row(thumb), "1|1|0");
  EXPECT_EQ(row(s1024), "0|1|0");

  // Another film open: they may go now, unless the film is kept whole.
  engine->set_open("prj_l");
  exec(*db.conn(), "INSERT INTO media_keep (project_id) VALUES ('prj_a')");
  ASSERT_TRUE(evict().has_value());
  EXPECT_EQ(row(s256), "1|1|0");
  // Lifts the protection of the whole film, so that what survives the next eviction does so
  // through the kept folder.
  exec(*db.conn(), "DELETE FROM media_keep");

  // A file in a kept folder stays, and the call ends after the pass that changed nothing.
  quorvella_core::bring::keep::add(film / "variants");
  auto ended = evict();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended.value(), 1u);  // the thumbnail, outside the kept folder
  EXPECT_EQ(row(s256), "1|1|0");
  EXPECT_EQ(row(thumb), "0|1|0");
}

TEST_F(Eviction, ShownTimesNeverGoBack) {
  const std::string a = cached("files/a.txt", "a", 500);
  const std::string b = cached("files/b.txt", "b", 500);
  // 400 is older than the stored 500 and is ignored; 900 is newer and replaces it. The last two
  // paths have no row, and they must not make the flush fail.
  std::vector<std::pair<std::string, std::int64_t>> shown{
      {(film / a).string(), 400}, {(film / b).string(), 900}, {(films / "l/files/x.txt").string(), 7}, {"/elsewhere/a.txt", 9}};
  ASSERT_TRUE(blobs::flush_shown(db, shown).has_value());
  EXPECT_EQ(query("SELECT rel, last_access FROM media_files ORDER BY rel"), "files/a.txt|500,files/b.txt|900");

  engine->shown(film / a);
  // Taking empties the engine's list, so a shown time is handed out once; the second take finds
  // nothing.
  auto taken = engine->take_shown();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.begin()->first, (film / a).string());
  EXPECT_TRUE(engine->take_shown().empty());
}

class Prefetch : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  void video(const std::string& hash, int playable) {
    // Numbers the run, the video and its seq, so that repeated calls never clash on an id.
    static std::atomic<int> n{0};
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
      const int id = ++n;
      exec(*db.conn(), fmt::format("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, "
                                   "created_at, updated_at) VALUES ('rv{0}', 'prj_a', 'm', '', '{{}}', 'done', 'user', 't0', 't0');"
                                   "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, "
                                   "playable, bytes, hash, ext, created_at) VALUES ('vid_{0}', 'rv{0}', 'prj_a', {0}, "
                                   "10, 10, 1000, 24, 1, {2}, 10, '{1}', 'mp4', 't0')",
                                   id, hash, playable));
    });
  }
  std::vector<std::string> list(const std::string& project = "prj_a") {
    std::vector<std::string> out;
    auto wants = blobs::prefetch_list(db, project);
    EXPECT_TRUE(wants.has_value());
    if (wants)
      for (const auto& w : wants.value()) out.push_back(blobs::debug(w));
    return out;
  }
};

// The longer side picks the size: 128 by 100 gives "128", 100 by 129 gives "256", and 0 by 0 gives
// "128". Left out are the hash that isn't 64 characters long, the unplayable video, the hidden
// image and the picture whose 256 size is already on disk.
TEST_F(Prefetch, TheSmallSizesAndPostersNotHereAreListed) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), v(64, 'e'), u(64, '1');
  picture(a, 128, 100);
  picture(b, 100, 129);
  picture(c, 0, 0);
  picture(d, 400, 300);
  picture("abc", 400, 300);
  video(v, 1);
  video(u, 0);
  exec(*db.conn(), "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at, hidden_at) "
                   "VALUES ('img_hidden', 'r1', 'prj_a', 99, 10, 10, '" + std::string(64, '9') + "', 'png', 0, 't0', 't1')");
  fs::create_directories(film / "variants" / d);
  // The size counts as here with a png extension too.
  std::ofstream(film / "variants" / d / "256.png") << "png";
  auto wants = list();
  // Sorted because the order of the list is not what this test checks.
  std::sort(wants.begin(), wants.end());
  EXPECT_EQ(wants, (std::vector<std::string>{"Size(\"" + a + "\", \"128\")", "Size(\"" + b + "\", \"256\")",
                                             "Size(\"" + c + "\", \"128\")", "Size(\"" + v + "\", \"poster\")"}));
  fs::create_directories(film / "posters");
  std::ofstream(film / "posters" / (v + ".webp")) << "webp";
  // The poster now on disk drops out of the four.
  EXPECT_EQ(list().size(), 3u);
  EXPECT_TRUE(list("prj_l").empty());
  // A project with no rows gives an empty list, not an error.
  EXPECT_TRUE(list("prj_none").empty());
}

TEST_F(Prefetch, OncePerChangeOfFilm) {
  picture(std::string(64, 'a'), 100, 100);
  // Every download fails without a miss, so each prefetch asks once.
  server->script("POST", "/v1/blobs/view-urls", {Knob::json(500, "{}")});
  // Waits up to 3 s for n requests, then 150 ms more, so that one request too many would show in
  // the count as well.
  auto asked = [&](std::size_t n) {
    for (int i = 0; i < 300 && server->count("POST", "/v1/blobs/view-urls") < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);
    return server->count("POST", "/v1/blobs/view-urls");
  };
  engine->set_open("prj_a");
  EXPECT_EQ(asked(1), 1u);
  engine->set_open("prj_a");
  EXPECT_EQ(asked(1), 1u);
  // This film has no pictures and so asks for nothing; the second request comes from opening prj_a
  // again.
  engine->set_open("prj_l");
  engine->set_open("prj_a");
  EXPECT_EQ(asked(2), 2u);
  EXPECT_EQ(engine->open_film(), "prj_a");
}

}  // namespace

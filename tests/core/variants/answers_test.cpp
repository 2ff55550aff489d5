/*
 * Checks what variants::serve and variants::serve_path answer for a picture: the status, the
 * content type, the body and whether the page may cache it. Most tests use a pool without workers
 * and make the size files themselves with variants::ensure, so what a request finds on disk is
 * known and what it queues can be read back. Account takes the original away and gives the pool a
 * fake media engine, so answers come from leftover files, a ThumbHash or a download. Bodies are
 * mostly compared with the bytes of the file expected to answer. The last test sets real workers
 * against reader threads.
 */
#include "core/variants/answers.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/blobs/thumbhash.hpp"
#include "core/store/hash.hpp"
#include "gen/pictures/pictures.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
namespace variants = quorvella_core::variants;
namespace blobs = quorvella_core::blobs;
using quorvella_test::Pictures;

std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reduces the standing to one number: 255 means that nothing is queued for the hash.
std::uint8_t queued_at(const variants::Pool& pool, const std::string& hash) {
  return variants::standing(pool, hash).queued.value_or(255);
}

class Answers : public Pictures {
 protected:
  // Without workers no size file appears behind the test's back, so the fallback that a request
  // picks is fixed by the files the test left.
  variants::Pool pool = variants::start(db(), 0);
};

TEST(Route, SplitsHashAndSizeOnly) {
  EXPECT_EQ(variants::parse_route("/img/abc/512"), (std::pair<std::string, std::string>{"abc", "512"}));
  // Only the shape is judged here: empty parts still split, and refusing them is left to serve.
  EXPECT_EQ(variants::parse_route("/img//"), (std::pair<std::string, std::string>{"", ""}));
  for (const char* bad : {"/img/abc/512/x", "/img/abc", "/imgabc/512", "/images/abc/512", "img/abc/512", ""})
    EXPECT_FALSE(variants::parse_route(bad)) << bad;
}

TEST_F(Answers, OriginalAndRefusedForms) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(300, 200), 300, 200);
  auto own = variants::serve(pool, p.hash, "o");
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(own.cacheable);
  EXPECT_EQ(own.content_type, "image/jpeg");
  EXPECT_EQ(text(own.body), quorvella_test::read_file(p.path));

  // The whole text has to be a known size. 4294967808 is 2^32 + 512, which would pass for 512 if
  // it were cut to 32 bits, and "o2" starts like the original's "o" but isn't it.
  for (const char* size : {"300", "4096", "0", "5", "", "+", "-", "-512", "4294967808", "o2"}) {
    auto r = variants::serve(pool, p.hash, size);
    EXPECT_EQ(r.status, 400) << size;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_FALSE(r.cacheable);
  }
  std::string upper = p.hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: upper-case letters, one character too few, and the right length with a character that
  // isn't hexadecimal. A hash that names no picture gives 404, where a refused size gave 400.
  for (const std::string& hash : {upper, p.hash.substr(1), p.hash.substr(1) + "z"})
    EXPECT_EQ(variants::serve(pool, hash, "512").status, 404) << hash;
}

TEST_F(Answers, SizesAndTheirFallbacks) {
  auto f = film();
  auto small = picture(f.id, quorvella_test::photo(300, 200), 300, 200);
  ASSERT_TRUE(variants::ensure(small.path, small.dir, small.hash, 300, true));
  // A picture 300 wide has no size file above 512, the first step that holds it. So 1024 and 2048
  // are answered with 512.jpg as the final answer, which may be cached, and "0512" and "+512" read
  // as plain 512.
  for (const char* size : {"1024", "0512", "+512", "2048"}) {
    auto r = variants::serve(pool, small.hash, size);
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_TRUE(r.cacheable) << size;
    EXPECT_EQ(text(r.body), quorvella_test::read_file(small.dir / "variants" / small.hash / "512.jpg")) << size;
  }

  // A new large picture whose sizes are not made yet: the next smaller one, the thumbnail, then
  // the picture itself, never cacheable, and queued for the page.
  auto big = picture(f.id, quorvella_test::photo(4000, 3000), 4000, 3000);
  ASSERT_TRUE(variants::ensure(big.path, big.dir, big.hash, 4000, true));
  const fs::path sizes = big.dir / "variants" / big.hash;
  fs::remove(sizes / "2048.jpg");
  const fs::path thumb = big.dir / "thumbs" / (big.hash + ".webp");
  fs::create_directories(thumb.parent_path());
  quorvella_test::write_file(thumb, quorvella_test::photo(200, 150, ".webp"));
  // Asks for 2048 each time and names the file that should stand in for it. Each call below
  // follows the removal of the better candidates, so the calls walk down the fallback order and
  // have to stay in this sequence.
  auto expect = [&](const fs::path& file, std::string_view type) {
    auto r = variants::serve(pool, big.hash, "2048");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.cacheable);
    EXPECT_EQ(r.content_type, type);
    EXPECT_EQ(text(r.body), quorvella_test::read_file(file)) << file;
    EXPECT_EQ(queued_at(pool, big.hash), variants::asked);
  };
  expect(sizes / "1024.jpg", "image/jpeg");
  fs::remove(sizes / "1024.jpg");
  fs::remove(sizes / "512.jpg");
  // With 1024 and 512 both gone the search goes on down to 256 and doesn't stop at the first
  // missing step.
  expect(sizes / "256.jpg", "image/jpeg");
  fs::remove_all(sizes);
  expect(thumb, "image/webp");
  fs::remove(thumb);
  expect(big.path, "image/jpeg");

  // Once the size exists the same address gives it, cacheable.
  ASSERT_TRUE(variants::ensure(big.path, big.dir, big.hash, 4000, false));
  auto made = variants::serve(pool, big.hash, "2048");
  EXPECT_TRUE(made.cacheable);
  EXPECT_EQ(text(made.body), quorvella_test::read_file(sizes / "2048.jpg"));
}

// A size answered once is answered again as the first time: whatever changed among the files
// between two asks shows in the next answer.
TEST_F(Answers, SizeAskedAgainFollowsItsFiles) {
  // Seed 99 is used by no case's own picture, so a body equal to these bytes shows that the
  // replaced file was read.
  const std::string other = quorvella_test::photo(300, 200, ".jpg[Q=90]", 99);
  auto second = film("B");
  // before arranges the files ahead of the first ask, change alters them after two answers, and
  // answer names the file whose bytes the next ask has to return. answer is called after change,
  // since the last case learns its path only there.
  struct Case {
    const char* what;
    std::function<void(const quorvella_test::Stored&)> before, change;
    std::function<fs::path(const quorvella_test::Stored&)> answer;
    bool cacheable;
    std::string_view type;
  };
  auto size = [](const quorvella_test::Stored& p, const char* name) { return p.dir / "variants" / p.hash / name; };
  auto nothing = [](const quorvella_test::Stored&) {};
  fs::path elsewhere;
  const Case cases[] = {
      {"the size removed", nothing, [&](auto& p) { fs::remove(size(p, "512.jpg")); },
       [&](auto& p) { return size(p, "256.jpg"); }, false, "image/jpeg"},
      {"the size written anew", nothing, [&](auto& p) { quorvella_test::write_file(size(p, "512.jpg"), other); },
       [&](auto& p) { return size(p, "512.jpg"); }, true, "image/jpeg"},
      {"a JPEG beside the PNG", [&](auto& p) { fs::rename(size(p, "512.jpg"), size(p, "512.png")); },
       [&](auto& p) { quorvella_test::write_file(size(p, "512.jpg"), other); },
       [&](auto& p) { return size(p, "512.jpg"); }, true, "image/jpeg"},
      {"the picture gone from its film but in another", nothing,
       [&](auto& p) {
         // The same bytes give the same hash, so this row offers a second place for the picture.
         // picture writes no size files, which is why the 512 is written by hand below.
         auto there = picture(second.id, quorvella_test::read_file(p.path), 300, 200);
         elsewhere = size(there, "512.jpg");
         fs::create_directories(elsewhere.parent_path());
         quorvella_test::write_file(elsewhere, other);
         // The first film's 512.jpg is still on disk at this point. Only the original is gone, and
         // that has to be enough to move the answer to the other film.
         fs::remove(p.path);
       },
       [&](auto&) { return elsewhere; }, true, "image/jpeg"},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = film();
    // A new seed gives each case a hash of its own, so nothing the pool remembers from one case
    // can reach the next.
    auto p = picture(f.id, quorvella_test::photo(300, 200, ".jpg[Q=90]", ++seed), 300, 200);
    ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 300, true));
    c.before(p);
    // The second ask repeats an answer already given, so the change below meets a pool that has
    // had the chance to remember it.
    for (int ask = 0; ask < 2; ++ask) ASSERT_TRUE(variants::serve(pool, p.hash, "512").cacheable);
    c.change(p);
    auto r = variants::serve(pool, p.hash, "512");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cacheable, c.cacheable);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(text(r.body), quorvella_test::read_file(c.answer(p)));
  }
}

TEST_F(Answers, FilmFilesAndAMissingThumbnail) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(600, 400), 600, 400);
  ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 600, true));
  auto own = variants::serve_path(pool, p.path);
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(own.cacheable);
  // No thumbs file was written, so the thumbnail's address is answered with the bytes of the 512
  // size.
  auto thumb = variants::serve_path(pool, p.dir / "thumbs" / (p.hash + ".webp"));
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(text(thumb.body), quorvella_test::read_file(p.dir / "variants" / p.hash / "512.jpg"));
  EXPECT_EQ(variants::serve_path(pool, p.dir / "files" / "gone.pdf").status, 404);
  // A well-formed thumbnail name whose hash belongs to no picture has nothing to fall back on.
  EXPECT_EQ(variants::serve_path(pool, p.dir / "thumbs" / (std::string(64, 'a') + ".webp")).status, 404);
}

// A film of an account whose picture is not on this computer.
class Account : public Answers {
 protected:
  // The members declared below are initialised before this body runs, so the film, the bytes and
  // the engine are ready here. picture writes both the row and the file; removing the file
  // afterwards leaves a row whose original is absent.
  Account() {
    p = picture(f.id, bytes, 300, 200);
    fs::remove(p.path);
    fs::create_directories(p.dir / "variants" / p.hash);
    variants::set_media(pool, engine);
  }
  quorvella_test::Film f = film();
  std::string bytes = quorvella_test::photo(300, 200);
  quorvella_test::Stored p;
  std::shared_ptr<quorvella_test::FakeMedia> engine = quorvella_test::FakeMedia::make();
};

TEST_F(Account, StoredThumbHashAnswersAtOnceAndStartsTheDownload) {
  const fs::path size = p.dir / "variants" / p.hash / "512.jpg";
  // The engine is told of the 512 although the page asks for 1024: for a picture 300 wide the
  // larger request comes down to the 512 file.
  engine->knows(size, {f.id, blobs::Size{p.hash, "512"}, quorvella_test::photo(300, 200), {}, false});
  sql(fmt::format("UPDATE images SET thumbhash = X'{}' WHERE id = '{}'", "DCC34B15B1E8F7E0888676E48966888C7878808090", p.id));
  const auto started = std::chrono::steady_clock::now();
  auto r = variants::serve(pool, p.hash, "1024");
  // Far below the 2.5 s that a request without a ThumbHash may wait, so a pass shows that the
  // answer didn't wait for the download.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_FALSE(r.cacheable);
  auto png = quorvella_gen::pictures::decode_srgb(r.body);
  ASSERT_TRUE(png) << png.error().to_string();
  // At most 32 pixels on the longer side tells the decoded ThumbHash from the 300 by 200 picture.
  EXPECT_LE(std::max(png.value().width, png.value().height), 32u);
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(size); })) << "the download of 512 started";
  // The engine fetches the file, so the pool's own queue has to stay empty; a worker would have no
  // original to read.
  EXPECT_EQ(queued_at(pool, p.hash), 255) << "nothing queued in the pool";

  // With its 256 on disk, 512 answers the 256 and fetches the 512.
  fs::remove(size);
  // 256 by 171 is 300 by 200 fitted to 256: 200 * 256 / 300 = 170.7, rounded up.
  quorvella_test::write_file(p.dir / "variants" / p.hash / "256.jpg", quorvella_test::photo(256, 171));
  auto fallback = variants::serve(pool, p.hash, "512");
  EXPECT_FALSE(fallback.cacheable);
  EXPECT_EQ(text(fallback.body), quorvella_test::read_file(p.dir / "variants" / p.hash / "256.jpg"));
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(size); }));
}

TEST_F(Account, WithoutThumbHashWaitsForTheFileThenAsksForTheOriginal) {
  const fs::path size = p.dir / "variants" / p.hash / "512.jpg";
  const std::string made = quorvella_test::photo(300, 200, ".jpg[Q=80]");
  // A delay of 100 ms ends well within the wait, so the request itself can return the finished
  // file.
  engine->knows(size, {f.id, blobs::Size{p.hash, "512"}, made, std::chrono::milliseconds(100), false});
  auto brought = variants::serve(pool, p.hash, "512");
  EXPECT_EQ(brought.status, 200);
  EXPECT_TRUE(brought.cacheable) << "the real size";
  EXPECT_EQ(text(brought.body), made);

  // The size never comes within 2.5 s: the original is asked for, and nothing stands in.
  fs::remove(size);
  // Four seconds is longer than the request waits, so this size can't arrive in time.
  engine->knows(size, {f.id, blobs::Size{p.hash, "512"}, made, std::chrono::seconds(4), false});
  engine->knows(p.path, {f.id, blobs::Original{p.hash}, bytes, {}, false});
  const auto started = std::chrono::steady_clock::now();
  auto late = variants::serve(pool, p.hash, "512");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms of slack under 2.5 s. The upper one stays below the 4 s delay,
  // which shows that the request gave up and didn't sit through the download.
  EXPECT_GE(waited, std::chrono::milliseconds(2400));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
  EXPECT_EQ(late.status, 404);
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(p.path); })) << "the original was asked for";
  auto calls = engine->calls();
  // The engine was asked for a placeholder too; it had none, hence the 404.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stand_in_of " + f.id + " " + p.hash), calls.end());
}

TEST_F(Account, OriginalWithoutAnyFileAsksTheEngine) {
  engine->knows(p.path, {f.id, blobs::Original{p.hash}, bytes, std::chrono::milliseconds(50), false});
  auto r = variants::serve(pool, p.hash, "o");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.cacheable);
  EXPECT_EQ(text(r.body), bytes);
  auto calls = engine->calls();
  // serve also reports the picture's path to the engine as shown, which the fake keeps in its list
  // of calls.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "shown " + p.path.string()), calls.end());
  // Not a picture the pool knows: the engine's placeholder, or 404.
  EXPECT_EQ(variants::serve_path(pool, p.dir / "files" / "x.pdf").status, 404);
  calls = engine->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stand_in " + (p.dir / "files" / "x.pdf").string()), calls.end());
}

TEST(ThumbHashPng, DecodesOrRefuses) {
  const std::vector<std::uint8_t> hash{0xDC, 0xC3, 0x4B, 0x15, 0xB1, 0xE8, 0xF7, 0xE0, 0x88, 0x86, 0x76, 0xE4};
  auto png = blobs::thumbhash_png(hash);
  ASSERT_TRUE(png);
  EXPECT_TRUE(quorvella_gen::pictures::decode_srgb(*png));
  // An empty hash gives no value at all, not an empty picture.
  EXPECT_FALSE(blobs::thumbhash_png({}));
}

TEST_F(Answers, StoredThumbHashPrefersPicturesThenUploads) {
  auto f = film();
  const std::string bytes = quorvella_test::photo(64, 48);
  // The upload and the picture below share their bytes and so their hash. The two stored values
  // differ, which shows whose row was read: nothing at first, then the upload's, then the
  // picture's once it has one.
  auto up = upload(f.id, bytes, 64, 48);
  EXPECT_FALSE(blobs::stored_thumbhash(db(), up.hash));
  sql(fmt::format("UPDATE uploads SET thumbhash = X'0102' WHERE id = '{}'", up.id));
  EXPECT_EQ(blobs::stored_thumbhash(db(), up.hash), (std::vector<std::uint8_t>{1, 2}));
  auto p = picture(f.id, bytes, 64, 48);
  sql(fmt::format("UPDATE images SET thumbhash = X'0304' WHERE id = '{}'", p.id));
  EXPECT_EQ(blobs::stored_thumbhash(db(), up.hash), (std::vector<std::uint8_t>{3, 4}));
}

// Six page threads ask for sizes while the workers write them: an answer marked cacheable is
// always a whole size file.
TEST_F(Pictures, CacheableRepliesAreWholeWhileWorkersWrite) {
  auto f = film();
  std::vector<quorvella_test::Stored> shots;
  // The seeds 0 to 5 make six different hashes, so the three workers have separate pictures to
  // write at the same time.
  for (int i = 0; i < 6; ++i) shots.push_back(picture(f.id, quorvella_test::photo(1200, 800, ".jpg[Q=90]", i), 1200, 800));
  auto pool = variants::start(db(), 3);
  std::atomic<int> cacheable{0}, broken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> page;
  for (int t = 0; t < 6; ++t) {
    page.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        // Adding t starts each thread at another picture. Thread 2, for example, asks picture 2
        // for 128, then picture 3 for 256.
        const auto& shot = shots[static_cast<std::size_t>(i + t) % shots.size()];
        const char* size = std::array{"128", "256", "512", "1024"}[static_cast<std::size_t>(i) % 4];
        auto r = variants::serve(pool, shot.hash, size);
        // Before its sizes exist a picture still has its original to answer with, so any status
        // but 200 counts as broken.
        if (r.status != 200) ++broken;
        // Skips the pause below, so a size that isn't ready is asked for again at once, close to
        // the moment its file appears.
        if (!r.cacheable) continue;
        ++cacheable;
        // A file read while half written would fail to decode here.
        if (!quorvella_gen::pictures::decode_srgb(r.body)) ++broken;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The result is kept and checked after the joins. A failed ASSERT here would return with the
  // threads still joinable, and destroying them would end the process.
  const bool all = eventually(
      [&] {
        for (const auto& s : shots)
          if (!variants::missing(s.dir, s.hash, 1200).empty()) return false;
        return true;
      },
      std::chrono::seconds(90));
  // Gives the readers time to meet finished files even when the workers were done early; otherwise
  // the count of cacheable answers could be zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  for (auto& t : page) t.join();
  EXPECT_TRUE(all);
  EXPECT_GT(cacheable.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace

/*
 * Checks how size files and ThumbHashes are made, written back to the rows and queued. Some tests
 * call variants::ensure directly and look at the files it leaves; others start a pool with
 * workers, enqueue a hash and wait with eventually until the rows change. The watcher tests send
 * events through a hub and use variants::watched to know when an event has been dealt with. The
 * last ones cover finding a picture's file and the JPEG made for use as a reference.
 */
#include "core/variants/pool.hpp"

#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hub/hub.hpp"
#include "core/variants/answers.hpp"
#include "core/store/hash.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace variants = quorvella_core::variants;
using quorvella_test::Pictures;

std::string h(char c) { return std::string(64, c); }

std::vector<std::string> names(const fs::path& dir) { return quorvella_test::names_in(dir); }

// Nothing waiting and nothing being made.
bool settled(variants::Pool& pool) { return variants::settled(pool); }

class SizePool : public Pictures {
 protected:
  // No workers: what is queued stays for the test to take.
  variants::Pool idle = variants::start(db(), 0);
};

TEST_F(SizePool, SmallPictureGetsOneJpegSize) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(100, 80), 100, 80);
  auto made = variants::ensure(p.path, p.dir, p.hash, 100, true);
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_TRUE(made.value());
  EXPECT_EQ(made.value()->dims, (variants::Dims{100, 80}));
  EXPECT_FALSE(made.value()->thumbhash.empty());
  // 128 already holds a picture 100 wide, so no larger step is made, and the file keeps 100 by 80
  // because pictures aren't enlarged.
  EXPECT_EQ(names(p.dir / "variants" / p.hash), (std::vector<std::string>{"128.jpg"}));
  EXPECT_EQ(quorvella_test::size_of(p.dir / "variants" / p.hash / "128.jpg"), (std::pair{100, 80}));
}

TEST_F(SizePool, LargePictureGetsTheWholeLadderFittedFromTheLargest) {
  auto f = film();
  for (const char* suffix : {".jpg[Q=90]", ".png"}) {
    // The character after the dot tells the two suffixes apart, so the row's extension matches the
    // bytes.
    auto p = picture(f.id, quorvella_test::photo(3000, 2000, suffix), 3000, 2000, suffix[1] == 'j' ? "jpg" : "png");
    auto made = variants::ensure(p.path, p.dir, p.hash, 3000, true);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made.value()->dims, (variants::Dims{3000, 2000}));
    const fs::path sizes = p.dir / "variants" / p.hash;
    // The names are in text order, which puts 1024 before 128.
    EXPECT_EQ(names(sizes), (std::vector<std::string>{"1024.jpg", "128.jpg", "2048.jpg", "256.jpg", "512.jpg"})) << suffix;
    // The short side is rounded to the nearest pixel: 2000 * 1024 / 3000 = 682.7 gives 683, and
    // for 2048 it is 1365.3, which gives 1365.
    EXPECT_EQ(quorvella_test::size_of(sizes / "1024.jpg"), (std::pair{1024, 683})) << suffix;
    EXPECT_EQ(quorvella_test::size_of(sizes / "2048.jpg"), (std::pair{2048, 1365})) << suffix;
  }
}

TEST_F(SizePool, OnePixelBelowFullAlphaMakesEverySizePng) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::almost_opaque_png(600, 400), 600, 400, "png");
  auto made = variants::ensure(p.path, p.dir, p.hash, 600, true);
  ASSERT_TRUE(made) << made.error().to_string();
  // 600 lies between 512 and 1024, so 1024 is the last step made. The choice of PNG is made once
  // for the whole set, even for sizes where the single pixel is blended away.
  EXPECT_EQ(names(p.dir / "variants" / p.hash), (std::vector<std::string>{"1024.png", "128.png", "256.png", "512.png"}));
}

TEST_F(SizePool, OnlyWhatIsMissingIsMadeAgain) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(1500, 1000), 1500, 1000);
  ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 1500, true));
  const fs::path sizes = p.dir / "variants" / p.hash;
  std::map<std::string, fs::file_time_type> before;
  // The write times show later whether a file was rewritten, which equal contents alone would not.
  for (const auto& n : names(sizes)) before[n] = fs::last_write_time(sizes / n);
  fs::remove(sizes / "512.jpg");

  auto again = variants::ensure(p.path, p.dir, p.hash, 1500, false);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again.value());
  EXPECT_TRUE(again.value()->dims) << "made from the picture";
  ASSERT_TRUE(fs::is_regular_file(sizes / "512.jpg"));
  for (const auto& [n, stamp] : before) {
    if (n != "512.jpg") {
      EXPECT_EQ(fs::last_write_time(sizes / n), stamp) << n << " untouched";
    }
  }

  // Everything there and no ThumbHash wanted: nothing at all.
  auto nothing = variants::ensure(p.path, p.dir, p.hash, 1500, false);
  ASSERT_TRUE(nothing);
  // The result has two layers: the call succeeded, and the empty value inside says that there was
  // nothing to do.
  EXPECT_FALSE(nothing.value());
  // A ThumbHash wanted comes from the 128 file alone, without the picture.
  fs::remove(p.path);
  // With the original gone, success proves that it wasn't needed. The dimensions stay empty
  // because they are taken from the original alone.
  auto from_small = variants::ensure(p.path, p.dir, p.hash, 1500, true);
  ASSERT_TRUE(from_small) << from_small.error().to_string();
  EXPECT_FALSE(from_small.value()->dims);
  EXPECT_FALSE(from_small.value()->thumbhash.empty());
}

TEST_F(SizePool, WriteBackReachesEveryRowOfTheHashInTwoFilms) {
  auto a = film("A"), b = film("B");
  const std::string bytes = quorvella_test::photo(800, 600);
  auto first = picture(a.id, bytes, 800, 600);
  // The row claims 1 by 1, so the 800 by 600 seen below can only come from the write-back.
  auto second = picture(b.id, bytes, 1, 1);
  // An upload of the same bytes recorded without a size.
  auto up = upload(b.id, bytes, std::nullopt, std::nullopt);
  auto pool = variants::start(db(), 2);
  variants::enqueue(pool, first.hash, 2);
  ASSERT_TRUE(eventually([&] { return q("SELECT count(*) FROM uploads WHERE thumbhash IS NOT NULL") == "1"; }));
  EXPECT_TRUE(eventually([&] { return q("SELECT count(*) FROM images WHERE thumbhash IS NOT NULL") == "2"; }));
  EXPECT_EQ(q("SELECT w, h FROM images ORDER BY id"), "800|600,800|600");
  EXPECT_EQ(q("SELECT w, h FROM uploads"), "800|600");
  EXPECT_EQ(thumbhash_of_row("images", first.id), thumbhash_of_row("uploads", up.id));
  // Made once, in the first film folder whose picture file is there.
  EXPECT_EQ(names(first.dir / "variants" / first.hash).size(), 4u);
  EXPECT_FALSE(fs::exists(second.dir / "variants"));
  // Each row now has its ThumbHash, so a look for new work finds none.
  EXPECT_EQ(variants::queue_new(pool).value(), 0u);
}

TEST_F(SizePool, AnUploadOfBytesAPictureHasGetsItsThumbHash) {
  auto f = film();
  const std::string bytes = quorvella_test::photo(300, 200);
  auto p = picture(f.id, bytes, 300, 200);
  auto pool = variants::start(db(), 1);
  variants::enqueue(pool, p.hash, 2);
  // Waiting for the pool to settle as well keeps the first job from still being under way when the
  // upload is recorded and counted.
  ASSERT_TRUE(eventually([&] { return thumbhash_of_row("images", p.id) != "none" && settled(pool); }));
  auto up = upload(f.id, bytes, 300, 200);
  // The size files exist, but the new row has no ThumbHash, and that alone makes the hash count as
  // work again.
  EXPECT_EQ(variants::queue_new(pool).value(), 1u);
  ASSERT_TRUE(eventually([&] { return thumbhash_of_row("uploads", up.id) != "none"; }));
  EXPECT_EQ(thumbhash_of_row("uploads", up.id), thumbhash_of_row("images", p.id));
  EXPECT_TRUE(eventually([&] { return variants::queue_new(pool).value() == 0u; }));
}

TEST_F(SizePool, AnUnsizedUploadTakesItsSizeFromTheFile) {
  auto f = film();
  auto up = upload(f.id, quorvella_test::photo(3000, 2000), std::nullopt, std::nullopt);
  auto where = variants::places(db(), up.hash);
  ASSERT_TRUE(where);
  ASSERT_EQ(where.value().size(), 1u);
  // The row has no size, so the 3000 was read from the file; sized stays false to tell that the
  // row still needs it.
  EXPECT_EQ(where.value()[0].longest, 3000u);
  EXPECT_FALSE(where.value()[0].sized);
  auto pool = variants::start(db(), 1);
  variants::enqueue(pool, up.hash, 2);
  ASSERT_TRUE(eventually([&] { return q(fmt::format("SELECT w, h FROM uploads WHERE id = '{}'", up.id)) == "3000|2000"; }));
  EXPECT_EQ(names(up.dir / "variants" / up.hash).size(), 5u);
}

TEST_F(SizePool, MissingOriginalFailsUntilAPageAsks) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(300, 200), 300, 200);
  fs::remove(p.path);
  quorvella_test::LogCapture log;
  auto pool = variants::start(db(), 1);
  EXPECT_EQ(variants::queue_new(pool).value(), 1u);
  auto failed = [&] { return variants::standing(pool, p.hash).failed; };
  ASSERT_TRUE(eventually(failed));
  // The row still lacks its ThumbHash and so is still counted, yet the standing below shows that
  // the failed hash isn't queued again.
  EXPECT_EQ(variants::queue_new(pool).value(), 1u);
  variants::enqueue(pool, p.hash, variants::backlog);
  EXPECT_EQ(variants::standing(pool, p.hash), (variants::Standing{std::nullopt, false, true}))
      << "the watcher's look and the backlog leave it";
  // The same arguments make the same bytes, so the file fits the hash in the row again.
  quorvella_test::write_file(p.path, quorvella_test::photo(300, 200));
  // A request from a page clears the failure and queues the hash; this first answer can't be the
  // finished size yet.
  EXPECT_FALSE(variants::serve(pool, p.hash, "512").cacheable) << "a page asks for it";
  EXPECT_TRUE(eventually([&] { return thumbhash_of_row("images", p.id) != "none"; }));
  EXPECT_FALSE(failed());
}

TEST_F(SizePool, WatcherLooksAfterAChangeButNotForAssistantText) {
  quorvella_core::hub::Hub hub;
  auto f = film();
  // With no workers a queued hash stays queued, so the check can't miss it.
  auto pool = variants::start(db(), 0);
  variants::watch(pool, hub);
  auto p = picture(f.id, quorvella_test::photo(64, 48), 64, 48);
  auto queued = [&] { return variants::standing(pool, p.hash).queued.has_value(); };
  // The watcher counts an event once it has acted on it, so the check after it is sound.
  hub.send(quorvella_core::hub::events::AssistantDelta{});
  ASSERT_TRUE(eventually([&] { return variants::watched(pool) == 1; }));
  EXPECT_FALSE(queued()) << "assistant text is no change";
  // Waiting on the hub, not on a timer: the change is seen long before the 5 s look.
  hub.send(quorvella_core::hub::events::DevPing{1});
  ASSERT_TRUE(eventually(queued, std::chrono::milliseconds(1500)));
  EXPECT_EQ(variants::watched(pool), 2u);
}

TEST_F(SizePool, TheWatcherEndsWithThePoolWhileTheHubLives) {
  quorvella_core::hub::Hub hub;
  // Held by pointer so that the test can decide when the last handle goes, and on which thread.
  auto pool = std::make_unique<variants::Pool>(variants::start(db(), 1));
  variants::watch(*pool, hub);
  hub.send(quorvella_core::hub::events::DevPing{1});
  ASSERT_TRUE(eventually([&] { return variants::watched(*pool) == 1; }));
  // The last handle joins the watcher, which waits on the hub: the stop must wake it.
  auto ended = std::make_shared<std::promise<void>>();
  auto joined = ended->get_future();
  // The pool is destroyed on a thread of its own, so a watcher that never woke would show as a
  // timeout here and not as a blocked test body. The shared promise stays alive for as long as
  // either side needs it.
  std::thread([ended, gone = std::move(pool)]() mutable {
    gone.reset();
    ended->set_value();
  }).detach();
  // Four seconds is less than the watcher's 5 s timer, so a wake-up by the timer can't pass for a
  // wake-up by the stop.
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "the watcher waits on";
  // The hub is a local that the watcher waits on, so the test must not leave before the watcher
  // has ended, even when the check above failed.
  joined.wait();
}

TEST_F(SizePool, PlaceCacheLooksAgainWhenTheFileIsGone) {
  auto a = film("A"), b = film("B");
  const std::string bytes = quorvella_test::photo(64, 48);
  auto first = picture(a.id, bytes, 64, 48);
  auto where = variants::place(idle, first.hash);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->project_id, a.id);
  // Recorded after the first lookup, so the pool still remembers the first film's place when its
  // file is removed. The next lookup has to notice that and find this row.
  auto second = picture(b.id, bytes, 64, 48);
  fs::remove(first.path);  // the first film was purged
  where = variants::place(idle, first.hash);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->project_id, b.id);
  EXPECT_EQ(where->path, second.path);
  EXPECT_FALSE(variants::place(idle, h('0')));
}

TEST_F(SizePool, ReferenceJpegUsesTheLargeSizeFile) {
  auto f = film();
  auto big = picture(f.id, quorvella_test::photo(4000, 3000), 4000, 3000);
  ASSERT_TRUE(variants::ensure(big.path, big.dir, big.hash, 4000, true));
  auto sent = variants::reference_jpeg(big.path);
  ASSERT_TRUE(sent) << sent.error().to_string();
  const std::string size_file = quorvella_test::read_file(big.dir / "variants" / big.hash / "2048.jpg");
  // Byte for byte the stored 2048 file, so the large picture wasn't encoded a second time.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.value().data()), sent.value().size()), size_file);

  // No sizes were made for this one, and at 1500 wide it is below 2048, so the JPEG comes from the
  // PNG itself and keeps its dimensions.
  auto small = picture(f.id, quorvella_test::photo(1500, 1000, ".png"), 1500, 1000, "png");
  auto own = variants::reference_jpeg(small.path);
  ASSERT_TRUE(own) << own.error().to_string();
  const fs::path out = dir / "ref.jpg";
  // Written to disk because size_of reads a file, not bytes in memory.
  quorvella_test::write_file(out, std::string(reinterpret_cast<const char*>(own.value().data()), own.value().size()));
  EXPECT_EQ(quorvella_test::size_of(out), (std::pair{1500, 1000}));
}

}  // namespace

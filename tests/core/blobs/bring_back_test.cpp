/*
 * Checks that blobs::bring_back asks the live engines in turn for a file that is absent, stays
 * with the first that knows the path, and gives false when the file doesn't arrive in time. The
 * fakes are never passed in: they are found through the set that live_engines() returns, so each
 * result depends on which fakes are alive at that point. The last test drives blobs::Fetching by
 * itself, with one thread finishing it while another waits.
 */
#include "core/blobs/bring_back.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/blobs/engines.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace blobs = quorvella_core::blobs;
using namespace std::chrono_literals;
using quorvella_test::FakeMedia;

// Matches by prefix, so "get" counts gets for any project while "get prj_1" counts those for one.
std::size_t count_of(const std::vector<std::string>& calls, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix);
  return n;
}

TEST(BringBack, TheFirstEngineThatKnowsThePathBringsIt) {
  quorvella_test::TempDir dir;
  const fs::path path = dir / "a.png";
  auto stranger = FakeMedia::make();
  auto first = FakeMedia::make();
  auto second = FakeMedia::make();
  // The 20 ms delay shows that the call waits for the engine that knows the path and doesn't move
  // on to the next.
  first->knows(path, {"prj_1", blobs::Original{"h1"}, "from first", 20ms});
  second->knows(path, {"prj_1", blobs::Original{"h1"}, "from second"});

  EXPECT_TRUE(blobs::bring_back(path, 5s));
  EXPECT_EQ(quorvella_test::read_file(path), "from first");
  EXPECT_EQ(count_of(stranger->calls(), "want_of"), 1u);
  EXPECT_EQ(count_of(stranger->calls(), "get"), 0u);
  EXPECT_EQ(count_of(first->calls(), "get prj_1"), 1u);
  EXPECT_TRUE(second->calls().empty());

  // A file that is here is not asked for.
  EXPECT_TRUE(blobs::bring_back(path, 5s));
  EXPECT_EQ(count_of(first->calls(), "want_of"), 1u);
}

TEST(BringBack, FalseWhenNoEngineBringsTheFile) {
  quorvella_test::TempDir dir;
  EXPECT_FALSE(blobs::bring_back(dir / "a.png", 1s));
  {
    // Destroyed at the end of this block, so the call below finds no engine although this one knew
    // the path.
    auto gone = FakeMedia::make();
    gone->knows(dir / "a.png", {"prj_1", blobs::Original{"h1"}, "x"});
  }
  EXPECT_FALSE(blobs::bring_back(dir / "a.png", 1s)) << "an engine that is gone is skipped";

  auto failing = FakeMedia::make();
  failing->knows(dir / "b.png", {"prj_1", blobs::Original{"h2"}, "x", 0ms, true});
  EXPECT_FALSE(blobs::bring_back(dir / "b.png", 1s));
  auto slow = FakeMedia::make();
  slow->knows(dir / "c.png", {"prj_1", blobs::Original{"h3"}, "x", 300ms});
  EXPECT_FALSE(blobs::bring_back(dir / "c.png", 20ms)) << "the wait ran out";
  // The failing and the slow engine; the one destroyed above no longer counts.
  EXPECT_EQ(blobs::live_engines().size(), 2u);
}

TEST(Fetching, WaitersWakeWhenTheOutcomeIsSet) {
  blobs::Fetching f("/films/a/x.png", "/films/a/.x.png.tmp-fetch");
  EXPECT_EQ(f.wait_until(10ms), std::nullopt);
  std::thread finisher([&] {
    std::this_thread::sleep_for(30ms);
    f.wrote(10);
    f.finish(true);
    // A second, contrary finish must change nothing, which the outcome checked after the join
    // shows.
    f.finish(false);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.wait_until(10s), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  finisher.join();
  EXPECT_EQ(f.outcome(), true) << "the outcome is set once";
  EXPECT_EQ(f.written.load(), 10u);
}

}  // namespace

// The pool's queue and its threads, without pictures (these suites also run under
// ThreadSanitizer, which can't see through the picture library's own threads).
#include <atomic>
#include <filesystem>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/open/open.hpp"
#include "core/store/files.hpp"
#include "core/variants/answers.hpp"
#include "core/variants/pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace variants = quorvella_core::variants;
namespace db = quorvella_core::db;

std::string h(char c) { return std::string(64, c); }

class Queue : public ::testing::Test {
 protected:
  // Takes every waiting entry as a worker does; they stay running until `finish`.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    while (auto e = variants::take(idle)) {
      out.push_back(e->hash.substr(0, 1));
      held.push_back(std::move(*e));
    }
    return out;
  }
  // Runs the taken entries: hashes without rows are nothing to make, so each just ends.
  void finish() {
    for (const auto& e : held) variants::run(idle, e);
    held.clear();
  }

  std::vector<variants::Queued> held;

  quorvella_test::TempDir dir;
  db::Db db = quorvella_core::open::open_account(dir / "quorvella.db").value();
  // No workers: what is queued stays for the test to take.
  variants::Pool idle = variants::start(db, 0);
};

TEST_F(Queue, GoesByPriorityThenAge) {
  variants::enqueue(idle, h('a'), 2);
  variants::enqueue(idle, h('b'), 2);
  variants::enqueue(idle, h('c'), 0);
  variants::enqueue(idle, h('d'), 3);
  EXPECT_EQ(taken(), (std::vector<std::string>{"d", "a", "b", "c"}));
  finish();
  EXPECT_TRUE(variants::settled(idle));

  variants::enqueue(idle, h('a'), 2);
  variants::enqueue(idle, h('b'), 2);
  variants::enqueue(idle, h('c'), 0);
  variants::enqueue(idle, h('d'), 3);
  variants::enqueue(idle, h('c'), 3);
  variants::enqueue(idle, h('a'), 0);  // lower than it waits with: no change
  EXPECT_EQ(taken(), (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(Queue, RunningAndMalformedHashesAreIgnored) {
  variants::enqueue(idle, h('a'), 2);
  ASSERT_EQ(taken().size(), 1u);  // "a" is running now
  variants::enqueue(idle, h('a'), 3);
  variants::enqueue(idle, std::string(63, 'b'), 3);
  variants::enqueue(idle, std::string(63, 'b') + "g", 3);
  EXPECT_TRUE(taken().empty());
  variants::enqueue(idle, std::string(64, 'E'), 2);  // upper case is a hash too
  EXPECT_EQ(taken(), (std::vector<std::string>{"E"}));
  // A failed hash: tests/core/variants/pool_test.cpp (MissingOriginalFailsUntilAPageAsks).
}

TEST(PoolWorkers, TwoBelowTheProcessorsAtLeastOne) {
  for (auto [n, want] : std::vector<std::pair<unsigned, unsigned>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {10, 8}, {12, 10}})
    EXPECT_EQ(variants::workers(n), want) << n;
  EXPECT_GE(variants::workers(), 1u);
}

// Many callers queue the same hashes while the workers take them: every hash settles, none is
// left running, and the threads end with the last handle.
TEST_F(Queue, ConcurrentCallersAndWorkersSettle) {
  auto pool = variants::start(db, 4);
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i)
        variants::enqueue(pool, fmt::format("{:064x}", (i * 7 + t) % 50), static_cast<std::uint8_t>(i % 4));
    });
  }
  for (auto& c : callers) c.join();
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    settled = variants::settled(pool);
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(variants::standing(pool, fmt::format("{:064x}", i)).failed) << "a hash with no rows is nothing to do";
  }
}

// Page threads ask for one size while its file is written anew, taken away and put back, and the
// picture's own file comes and goes: every answer is one whole file, a cacheable one a size.
TEST_F(Queue, SizeAnswersFollowTheirFilesWhileTheyChange) {
  namespace fs = std::filesystem;
  const fs::path film = dir / "film";
  const std::string hash = h('a');
  const fs::path original = film / "images" / (hash + ".jpg"), size = film / "variants" / hash / "512.jpg";
  const std::string own(3000, 'o'), one(2000, '1'), two(2500, '2');
  auto put = [](const fs::path& at, const std::string& bytes) {
    ASSERT_TRUE(quorvella_core::store::write_atomic(at, std::as_bytes(std::span(bytes))));
  };
  fs::create_directories(size.parent_path());
  put(original, own);
  put(size, one);
  ASSERT_TRUE(db.conn()->exec(fmt::format(
      "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_a', 'A', 'a', '{0}', "
      "'{0}/context.md', 'x'); INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, "
      "created_at, updated_at) VALUES ('run_a', 'prj_a', 'm', 'p', '{{}}', 'done', 'user', 'x', 'x'); INSERT INTO "
      "images (id, run_id, project_id, idx, w, h, hash, ext, created_at) VALUES ('img_a', 'run_a', 'prj_a', 0, 600, "
      "400, '{1}', 'jpg', 'x');",
      film.string(), hash)));

  std::atomic<bool> done{false};
  std::atomic<int> broken{0}, cacheable{0};
  std::vector<std::thread> page;
  for (int t = 0; t < 6; ++t) {
    page.emplace_back([&] {
      while (!done.load()) {
        auto r = variants::serve(idle, hash, "512");
        const std::string body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
        if (r.status != 200) continue;  // both files gone at that moment
        if (r.cacheable) ++cacheable;
        if (r.cacheable ? body != one && body != two : body != own) ++broken;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    put(size, i % 2 ? one : two);
    if (i % 5 == 0) fs::remove(size);
    if (i % 7 == 0) fs::remove(original);
    if (i % 7 == 3) put(original, own);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  for (auto& t : page) t.join();
  EXPECT_GT(cacheable.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace

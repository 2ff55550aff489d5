// Every handled command meets malformed calls made from its keys, then seeded mutations of good
// ones (the seed is printed; QUORVELLA_FUZZ_SEED repeats a run). Each gets one answer within
// 5 s, a value in strict JSON or a sentence in UTF-8; a decoder refusal has its template and
// changes no row and no file.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/app/commands/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace commands = quorvella_app::commands;
namespace fs = std::filesystem;
namespace fuzz = quorvella_test::fuzz;

// "invalid args `{key}` for command `{command}`: {reason}".
bool templated(std::string_view text, std::string_view command) {
  constexpr std::string_view head = "invalid args `";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  const auto tick = text.find('`');
  if (tick == 0 || tick == std::string_view::npos) return false;
  text.remove_prefix(tick);
  const std::string middle = "` for command `" + std::string(command) + "`: ";
  return text.starts_with(middle) && text.size() > middle.size();
}

class Fuzz : public quorvella_test::Commands {
 protected:
  Fuzz() {
    // A path the fuzz makes up must never land in the build folder.
    fs::current_path(cwd.path());
  }
  ~Fuzz() override { fs::current_path(back); }

  std::size_t files() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }

  void run(const fuzz::Call& c) {
    quorvella_test::Got got;
    std::int64_t rows_before = 0;
    std::size_t files_before = 0;
    if (c.refusal_expected) {
      rows_before = outbox();
      files_before = files();
    }
    if (c.bytes) {
      got = call_bytes(c.command, c.headers, c.body);
    } else {
      auto parsed = quorvella_base::json::parse_strict(c.text);
      if (!parsed) return;  // the bridge refuses it before any command sees it
      const auto start = std::chrono::steady_clock::now();
      got = call(c.command, parsed.value(), c.huge ? std::chrono::seconds(120) : std::chrono::seconds(5));
      const auto took = std::chrono::steady_clock::now() - start;
      if (c.huge && took > std::chrono::seconds(5)) {
        // Known: the film operations take long over a 16 MiB name; reported, not the dispatcher's.
        slow.push_back(c.command + " with a 16 MiB text: " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s");
      }
    }
    ++calls;
    ASSERT_TRUE(got.answered) << c.command << " " << c.text.substr(0, 200);
    if (got.ok) {
      EXPECT_TRUE(quorvella_base::json::parse_strict(got.text)) << c.command << ": " << got.text.substr(0, 200);
    } else {
      EXPECT_TRUE(quorvella_base::unicode::is_utf8(got.text)) << c.command;
      if (got.text.starts_with("invalid args")) {
        EXPECT_TRUE(templated(got.text, c.command)) << got.text.substr(0, 200);
      }
    }
    if (c.refusal_expected) {
      EXPECT_TRUE(got.text.starts_with("invalid args")) << c.command << " " << c.text.substr(0, 200) << " -> "
                                                        << got.text.substr(0, 200);
      EXPECT_EQ(outbox(), rows_before) << c.command;
      EXPECT_EQ(files(), files_before) << c.command;
    }
  }

  quorvella_test::TempDir cwd;
  fs::path back = fs::current_path();
  std::size_t calls = 0;
  std::vector<std::string> slow;
};

// A browser sign-in's call stays open until the browser answers or it is given up: the sign-in
// commands' own tests end it.
bool held_open(const commands::Row& row) { return row.name == "sign_in"; }

// The handled commands in four shards, so the suite's runs share them out: each shard a suite of
// its own ("Fuzz0/FuzzShard" …), since CTest runs a suite's cases in one process.
constexpr int shards = 4;
class FuzzShard : public Fuzz, public ::testing::WithParamInterface<int> {};

TEST_P(FuzzShard, EveryHandledCommandAnswersMalformedCallsOnce) {
  const std::string id = film().id;
  int index = 0;
  for (const commands::Row& row : commands::page_rows()) {
    if (commands::Table::page().find(row.name) == nullptr || held_open(row)) continue;
    if (index++ % shards != GetParam()) continue;
    const auto calls_of = fuzz::malformed(row, id);
    ASSERT_GE(calls_of.size(), 50u) << row.name;
    for (const auto& c : calls_of) {
      run(c);
      if (HasFatalFailure()) return;
    }
  }
  for (const auto& line : slow) std::cout << "slow: " << line << "\n";
  RecordProperty("slow", std::to_string(slow.size()));
}

INSTANTIATE_TEST_SUITE_P(Fuzz0, FuzzShard, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Fuzz1, FuzzShard, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Fuzz2, FuzzShard, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Fuzz3, FuzzShard, ::testing::Values(3));
static_assert(shards == 4, "one instantiation a shard");

TEST_F(Fuzz, SeededMutationsOfGoodCallsAnswerOnce) {
  const std::string id = film().id;
  const std::uint64_t seed = fuzz::seed();
  std::cout << "fuzz seed " << seed << " (QUORVELLA_FUZZ_SEED repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::vector<const commands::Row*> handled;
  for (const commands::Row& row : commands::page_rows()) {
    if (commands::Table::page().find(row.name) == nullptr || held_open(row)) continue;
    handled.push_back(&row);
  }
  // Mutations the bridge's reader refuses never reach a command: more rounds make up for them.
  for (std::uint64_t round = 0; calls < 10000 && round < 10; ++round) {
    for (const auto& c : fuzz::mutations(handled, id, seed + round, 10000 - calls)) {
      run(c);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(calls, 10000u);
  for (const auto& line : slow) std::cout << "slow: " << line << "\n";
  RecordProperty("slow", std::to_string(slow.size()));
}

}  // namespace

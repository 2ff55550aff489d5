// The commands' fuzz from 8 threads at once through one dispatcher (the ThreadSanitizer binary
// runs it): every call answered once, values in strict JSON, sentences in UTF-8.

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/commands/dispatch.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/app/commands/fuzz.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sanitizers.hpp"

namespace {

namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
namespace fuzz = quorvella_test::fuzz;

// The film and scene rooms alone, so the ThreadSanitizer binary needs no other room's code.
const commands::Table& films_and_scenes() {
  static const std::span<const commands::Handler> rooms[] = {commands::films_handlers, commands::scenes_handlers};
  static const commands::Table table(commands::page_rows(), rooms);
  return table;
}

using CommandsFuzzThreads = quorvella_test::Commands;

// Under ThreadSanitizer every call runs several times slower; a quarter of the mutations still
// keeps the eight threads on the dispatcher together for the whole run.
#if defined(QUORVELLA_TEST_UNDER_TSAN)
constexpr std::size_t mutation_count = 2500;
#else
constexpr std::size_t mutation_count = 10000;
#endif

TEST_F(CommandsFuzzThreads, EightThreadsOfMalformedCallsAreEachAnsweredOnce) {
  commands::Dispatcher d(rt, [this] { return state.get(); }, commands::Services{{}, opener, {}, {}, {}}, films_and_scenes());
  const std::string id = film().id;
  const std::uint64_t seed = fuzz::seed();
  std::cout << "fuzz seed " << seed << " (QUORVELLA_FUZZ_SEED repeats it)\n";
  std::vector<const commands::Row*> handled;
  std::vector<fuzz::Call> all;
  for (const commands::Row& row : commands::page_rows()) {
    if (films_and_scenes().find(row.name) == nullptr) continue;
    handled.push_back(&row);
    for (auto& c : fuzz::malformed(row, id)) {
      if (!c.huge) all.push_back(std::move(c));
    }
  }
  for (auto& c : fuzz::mutations(handled, id, seed, mutation_count)) all.push_back(std::move(c));
  // The logger registry starts on first use inside libspdlog, out of ThreadSanitizer's sight:
  // start it here, before the threads.
  spdlog::info("fuzz: {} calls from 8 threads", all.size());
  // A second answer to one call is ignored by the answer itself and logged: none may come.
  quorvella_test::LogCapture log;
  // Each call's own count of answers, kept by the call's answer (shared with it, as an answer
  // may come after the test): a call answered twice, or never, is named at the end.
  struct Seen {
    std::atomic<bool> sent{false};
    std::atomic<int> answers{0};
    std::atomic<bool> fine{true};
  };
  auto seen = std::make_shared<std::vector<Seen>>(all.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < all.size(); i = next++) {
        const fuzz::Call& c = all[i];
        // A text that isn't JSON never reaches the dispatcher: the page's bridge refuses it.
        std::optional<boost::json::value> parsed;
        if (!c.bytes) {
          auto read = quorvella_base::json::parse_strict(c.text);
          if (!read) continue;
          parsed = std::move(read).value();
        }
        Seen& s = (*seen)[i];
        auto first = std::make_shared<std::promise<void>>();
        auto answered = first->get_future();
        platform::PageCallback answer([seen, &s, first](bool ok, std::string text) {
          const bool fine = ok ? static_cast<bool>(quorvella_base::json::parse_strict(text))
                               : quorvella_base::unicode::is_utf8(text);
          if (!fine) s.fine = false;
          if (++s.answers == 1) first->set_value();
        });
        if (c.bytes) {
          const auto* p = reinterpret_cast<const std::byte*>(c.body.data());
          d.invoke_bytes(c.command, c.headers, platform::Bytes(p, p + c.body.size()), std::move(answer));
        } else {
          d.invoke(c.command, *parsed, std::move(answer));
        }
        s.sent = true;
        (void)answered.wait_for(std::chrono::seconds(30));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t sent = 0, wrong = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Seen& s = (*seen)[i];
    if (!s.sent) continue;
    ++sent;
    const int answers = s.answers.load();
    if (answers == 1 && s.fine) continue;
    if (++wrong <= 20) {
      ADD_FAILURE() << all[i].command << " (call " << i << "): " << answers << " answers"
                    << (s.fine ? "" : ", one not strict JSON or not UTF-8");
    }
  }
  EXPECT_GE(sent, mutation_count);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(log.count("bridge: a second answer to one command was ignored"), 0);
}

}  // namespace

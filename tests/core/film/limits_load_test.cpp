// Generates racing each other: eight at once over two chats' turns never start more than the
// budget and the turns allow.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/repo/chats.hpp"
#include "core/repo/generator.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/film/generate_fixture.hpp"
#include "tests/support/sanitizers.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::FilmGenerate;

class FilmLimitsLoad : public FilmGenerate {
 protected:
  static constexpr int callers = 8;
  // Per budget. ThreadSanitizer sees a race the first time the threads meet on it, and runs each
  // round several times slower: a quarter of the rounds there.
#if defined(QUORVELLA_TEST_UNDER_TSAN)
  static constexpr int rounds = 25;
#else
  static constexpr int rounds = 100;
#endif

  FilmLimitsLoad() {
    films.push_back(f.id);
    for (int i = 1; i < callers; ++i) {
      films.push_back(film(fmt::format("Film {}", i)).id);
      std::filesystem::create_directories(dir / films.back());
    }
    other_chat = quorvella_core::repo::chats::create_chat(db(), films[1], "chat").value().id;
  }

  json::value args_for(const std::string& project) const {
    json::value a = picture_args();
    a.as_object()["revision"] = quorvella_core::repo::generator::get_generator(db(), project).value().revision;
    return a;
  }

  // One round on a fresh Film: how many started.
  int round(int n) {
    surface = std::make_shared<quorvella_core::film::Film>(db(), core.runner, core.hub);
    surface->attach(core);
    const std::string tokens[2] = {surface->register_token(films[0], chat).value(),
                                   surface->register_token(films[1], other_chat).value()};
    for (const auto& t : tokens) surface->begin_turn_with_id(t, fmt::format("t{}", n), false, std::nullopt);
    std::vector<json::value> args;
    for (const auto& project : films) args.push_back(args_for(project));
    std::atomic<int> started = 0, failed = 0;
    std::latch go(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        // As the dispatcher runs it: under the origin "assistant".
        quorvella_core::sync::detail::SlotGuard as_assistant{quorvella_core::sync::detail::thread_origin(),
                                                             quorvella_core::sync::assistant};
        const std::string& token = tokens[i % 2];
        const auto flags = surface->lookup(token)->flags;
        go.arrive_and_wait();
        auto out = surface->generate(token, films[static_cast<std::size_t>(i)], flags,
                                     args[static_cast<std::size_t>(i)], fmt::format("r{}-{}", n, i));
        if (!out) {
          ++failed;
          ADD_FAILURE() << out.error().to_string();
        } else if (out.value().at("value").at("status") == "submitting") {
          ++started;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    return started;
  }

  // What the auto-started runs of the current Film's session cost.
  double spent_this_session() const {
    return std::stod(q(fmt::format(
        "SELECT COALESCE(SUM(est_cost_usd), 0) FROM runs WHERE auto_started = 1 AND created_at >= '{}'",
        surface->session_start())));
  }

  std::vector<std::string> films;
  std::string other_chat;
};

TEST_F(FilmLimitsLoad, EightAtOnceStartOnlyWhatTheBudgetAndTheTurnsAllow) {
  const double e = estimate(picture_args());
  ASSERT_LE(e, 0.5);
  ASSERT_GT(2 * e, 0.5);
  struct Case {
    const char* budget;
    int starts;
  };
  int n = 0;
  for (const Case& c : {Case{"0.5", 1}, Case{"5", 2}}) {
    limits("1", c.budget);
    for (int i = 0; i < rounds; ++i) {
      const int started = round(++n);
      ASSERT_EQ(started, c.starts) << "budget " << c.budget << ", round " << i;
      ASSERT_LE(spent_this_session(), std::stod(c.budget)) << "round " << i;
    }
  }
}

}  // namespace

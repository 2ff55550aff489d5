// Account pulls noting the workspaces at once. A reader's look tells an unchanged list; a list
// that differs is looked at again on the writer, so a change landing between the two looks is
// never written over blindly nor written twice.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/workspaces/workspaces.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace workspaces = quorvella_core::workspaces;
namespace json = boost::json;

class CopyRace : public quorvella_test::Repo {
 protected:
  CopyRace() { sql("INSERT INTO settings (key, value) VALUES ('user_id', 'usr_1')"); }

  static json::array listed(const std::string& drafts, const std::string& name) {
    return json::parse(fmt::format(R"([{{"id":"{}","name":"{}","kind":"drafts"}},{{"id":"ws_t","name":"{}"}}])",
                                   drafts, name, name))
        .as_array();
  }
  bool noted(const json::array& list) { return workspaces::noted(db(), "usr_1", list, true).value(); }
  // The two pulls started together; what each answered.
  std::pair<bool, bool> at_once(const json::array& first, const json::array& second) {
    std::atomic<int> ready = 0;
    bool a = false;
    bool b = false;
    auto one = [&](const json::array& list, bool& out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      out = noted(list);
    };
    std::thread t1(one, std::cref(first), std::ref(a));
    std::thread t2(one, std::cref(second), std::ref(b));
    t1.join();
    t2.join();
    return {a, b};
  }
  // The rows and the drafts setting, which one unit writes together.
  std::string copy() {
    return q("SELECT id, name, position FROM workspaces ORDER BY position") + " / " +
           q("SELECT value FROM settings WHERE key = 'workspace_drafts:usr_1'");
  }
};

TEST_F(CopyRace, TwoPullsOfOneNewListWriteItOnce) {
  for (int round = 0; round < 60; ++round) {
    const json::array list = listed("ws_d", fmt::format("Round {}", round));
    const auto [a, b] = at_once(list, list);
    EXPECT_NE(a, b) << "round " << round;
    EXPECT_EQ(copy(), fmt::format("ws_d|Round {0}|0,ws_t|Round {0}|1 / ws_d", round));
  }
}

TEST_F(CopyRace, AListWrittenMeanwhileIsNotTakenForTheOldOne) {
  const json::array kept = listed("ws_a", "Kept");
  const json::array other = listed("ws_b", "Other");
  for (int round = 0; round < 60; ++round) {
    noted(kept);
    ASSERT_EQ(copy(), "ws_a|Kept|0,ws_t|Kept|1 / ws_a");
    // The first pull brings what is kept; the second a list that differs. Whoever writes last
    // is what stays, and the first wrote only when it saw the other list in place.
    const auto [first, second] = at_once(kept, other);
    EXPECT_TRUE(second) << "round " << round;
    EXPECT_EQ(copy(), first ? "ws_a|Kept|0,ws_t|Kept|1 / ws_a" : "ws_b|Other|0,ws_t|Other|1 / ws_b")
        << "round " << round;
  }
}

}  // namespace

// Per-install and per-person settings and the event log.
#include "core/repo/settings.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/json/value.hpp>

#include "core/db/tx.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace settings = quorvella_core::repo::settings;
using quorvella_core::Result;

// The settings functions are called both with the handle and with a running unit or its
// connection. Which one is passed decides what a read sees and whether it waits.
class Settings : public quorvella_test::Repo {};

TEST_F(Settings, ValuesAreStoredOnceAndAnEmptyValueIsNotNone) {
  // A key that was never set reads as a success holding no value.
  EXPECT_EQ(settings::setting(db(), "k").value(), std::nullopt);
  ASSERT_TRUE(settings::set_setting(db(), "k", "one"));
  ASSERT_TRUE(settings::set_setting(db(), "k", "two"));
  // The second write replaced the first, so one row remains. q joins columns with "|" and rows
  // with ",".
  EXPECT_EQ(q("SELECT key, value FROM settings WHERE key = 'k'"), "k|two");
  ASSERT_TRUE(settings::set_setting(db(), "empty", ""));
  EXPECT_EQ(settings::setting(db(), "empty").value(), std::optional<std::string>(""));
}

// Reading settings inside a unit leaves the unit's prepared statements as they were: switching
// its connection read-only and back would make every one of them compile again.
TEST_F(Settings, ReadsInAUnitKeepItsPreparedStatements) {
  auto reprepared = db().atomic([&](db::Tx& tx) -> Result<int> {
    const db::Connection& k = tx.connection();
    const std::string probe = "SELECT count(*) FROM settings";
    {
      // The inner braces end this statement's life before the settings are read, so the probe is
      // idle in the cache when those reads run.
      BOOST_OUTCOME_TRY(auto st, k.cached(probe));
      BOOST_OUTCOME_TRY(st.step());
    }
    BOOST_OUTCOME_TRY(settings::setting(tx, "user_id"));
    BOOST_OUTCOME_TRY(settings::user_setting(tx, "display_name"));
    BOOST_OUTCOME_TRY(settings::current_user(k));
    BOOST_OUTCOME_TRY(auto st, k.cached(probe));
    BOOST_OUTCOME_TRY(st.step());
    // SQLite counts here how often it had to compile the statement again by itself. The last
    // argument, 0, reads the counter without resetting it.
    return sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_REPREPARE, 0);
  });
  ASSERT_TRUE(reprepared) << reprepared.error().to_string();
  EXPECT_EQ(reprepared.value(), 0);
}

// Given the handle, `setting` and `user_setting` read on the writer: they wait for a running
// unit and then see what it committed; `current_user` reads the last committed value at once.
TEST_F(Settings, HandleReadsWaitForARunningUnit) {
  ASSERT_TRUE(settings::set_setting(db(), "k", "old"));
  // The futures must outlive the unit. The destructor of a std::async future waits for its task,
  // so if these were declared inside the lambda, it would wait for reads that are themselves
  // waiting for the unit to end.
  std::future<Result<std::optional<std::string>>> read;
  std::future<Result<std::optional<std::string>>> person_read;
  std::future<Result<std::string>> person;
  auto done = db().atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(settings::set_setting(tx, "k", "new"));
    BOOST_OUTCOME_TRY(settings::set_setting(tx, "user_id", "u_1"));
    BOOST_OUTCOME_TRY(settings::set_user_setting(tx, "display_name", "Me"));
    read = std::async(std::launch::async, [&] { return settings::setting(db(), "k"); });
    person_read = std::async(std::launch::async, [&] { return settings::user_setting(db(), "display_name"); });
    person = std::async(std::launch::async, [&] { return settings::current_user(db()); });
    // This read has to finish while the unit is still open, which proves that it doesn't queue
    // behind the writer.
    EXPECT_EQ(person.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Both waiting reads were started before the 200 ms pause above, so no further wait is needed.
    EXPECT_EQ(person_read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    return quorvella_core::success();
  });
  ASSERT_TRUE(done) << done.error().to_string();
  // The unit had set "u_1" but not yet committed it when this was read.
  EXPECT_EQ(person.get().value(), "local");
  EXPECT_EQ(read.get().value(), std::optional<std::string>("new"));
  // The value was stored for "u_1", so this read must have seen both the new person and the new
  // value.
  EXPECT_EQ(person_read.get().value(), std::optional<std::string>("Me"));
}

TEST_F(Settings, PerPersonValuesFollowTheSignedInPerson) {
  EXPECT_EQ(settings::current_user(db()).value(), "local");
  ASSERT_TRUE(settings::set_user_setting(db(), "display_name", "Me"));
  EXPECT_EQ(q("SELECT user_id, value FROM user_settings"), "local|Me");

  // Inside one unit: a changed "user_id" takes effect at once on that unit's connection.
  auto r = db().atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(settings::set_setting(tx, "user_id", "u1"));
    // "Me" was saved for "local" and isn't passed on to the newly signed-in person.
    EXPECT_EQ(settings::user_setting(tx, "display_name").value(), std::nullopt);
    BOOST_OUTCOME_TRY(settings::set_user_setting(tx, "display_name", "Ada"));
    EXPECT_EQ(settings::user_setting(tx, "display_name").value(), std::optional<std::string>("Ada"));
    return quorvella_core::success();
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(settings::current_user(db()).value(), "u1");
  EXPECT_EQ(q("SELECT user_id, value FROM user_settings ORDER BY user_id"), "local|Me,u1|Ada");

  // Only the current person's row goes, here u1's; the one for "local" stays. Clearing a name that
  // was never set also succeeds.
  ASSERT_TRUE(settings::clear_user_setting(*db().conn(), "display_name"));
  ASSERT_TRUE(settings::clear_user_setting(*db().conn(), "never_set"));
  EXPECT_EQ(q("SELECT user_id FROM user_settings"), "local");
}

TEST_F(Settings, EventsAreAppendedAndAFailedOneOnlyWarns) {
  settings::log_event(db(), std::nullopt, "check_again", std::nullopt, boost::json::object());
  settings::log_event(db(), "prj_1", "liked", "img_1", boost::json::value{{"liked", true}});
  // A "-" stands for NULL, so the first event has neither project nor reference. The timestamp is
  // checked by its length only, since its value changes with each run.
  EXPECT_EQ(q("SELECT project_id, kind, ref_id, data_json, length(ts) FROM events ORDER BY id"),
            "-|check_again|-|{}|30,prj_1|liked|img_1|{\"liked\":true}|30");

  // A read-only connection to the same file makes the insert fail while the main handle keeps
  // working for the final count.
  auto read_only = db::Connection::open(dir / "quorvella.db", db::OpenFlags::read_only);
  ASSERT_TRUE(read_only);
  quorvella_test::LogCapture log;
  settings::log_event(read_only.value(), std::nullopt, "liked", std::nullopt, boost::json::object());
  int warnings = 0;
  // Each comparison adds 0 or 1, so other log lines don't disturb the count.
  for (const auto& line : log.lines()) warnings += line.starts_with("warning: event log failed: ");
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "2");
}

}  // namespace

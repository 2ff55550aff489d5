// This computer's copy of the account's workspaces: what an account pull's list rewrites (and
// when it writes nothing), and the place the home screen answers from it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/workspaces/workspaces.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace workspaces = quorvella_core::workspaces;
namespace json = boost::json;

class Copy : public quorvella_test::Repo {
 protected:
  void sign_in() { sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', 'usr_1')"); }
  // What `noted` answered: "wrote", "same", or its error.
  std::string noted(const std::string& list, bool can_create = false) {
    auto r = workspaces::noted(db(), "usr_1", json::parse(list).as_array(), can_create);
    if (!r) return r.error().to_string();
    return r.value() ? "wrote" : "same";
  }
  std::string rows() { return q("SELECT id, name, role, people, changed, position FROM workspaces ORDER BY position"); }
  std::string settings() { return q("SELECT key, value FROM settings WHERE key GLOB 'workspace*' ORDER BY key"); }
  std::int64_t changes() { return db().conn()->query_value<std::int64_t>("SELECT total_changes()").value(); }
  json::value state() { return workspaces::state(db()).value(); }
  std::string current() { return json::serialize(state().at("current")); }
  void place(const std::string& value) {
    sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('workspace:usr_1', '{}')", value));
  }
  // A film of the account, in the workspace given (none: outside every workspace).
  void account_film(const std::string& name, const std::optional<std::string>& workspace) {
    const std::string id = film(name).id;
    sql(fmt::format("UPDATE projects SET account_id = 'usr_1', workspace_id = {} WHERE id = '{}'",
                    workspace ? "'" + *workspace + "'" : "NULL", id));
  }
};

constexpr const char* two = R"([{"id":"ws_d","name":"Drafts","role":"admin","count":1,"kind":"drafts","changed":4},
                                {"id":"ws_t","name":"Team","role":"editor","count":3,"kind":"team"}])";

TEST_F(Copy, AnUnchangedListWritesNothing) {
  sign_in();
  EXPECT_EQ(noted(two), "wrote");
  EXPECT_EQ(rows(), "ws_d|Drafts|admin|1|4|0,ws_t|Team|editor|3|-|1");
  EXPECT_EQ(settings(), "workspace_create:usr_1|0,workspace_drafts:usr_1|ws_d,workspaces_said:usr_1|1");
  const std::int64_t before = changes();
  EXPECT_EQ(noted(two), "same");
  EXPECT_EQ(changes(), before);
  // Only the create flag differs: the copy is written again.
  EXPECT_EQ(noted(two, true), "wrote");
  EXPECT_EQ(state().at("can_create"), json::value(true));
  EXPECT_EQ(noted(two, true), "same");
  // A lost said mark or drafts id counts as a change too.
  sql("DELETE FROM settings WHERE key = 'workspaces_said:usr_1'");
  EXPECT_EQ(noted(two, true), "wrote");
  sql("UPDATE settings SET value = 'ws_t' WHERE key = 'workspace_drafts:usr_1'");
  EXPECT_EQ(noted(two, true), "wrote");
  EXPECT_EQ(settings(), "workspace_create:usr_1|1,workspace_drafts:usr_1|ws_d,workspaces_said:usr_1|1");
}

TEST_F(Copy, TheServersEntriesAreReadStrictly) {
  sign_in();
  struct Case {
    const char* list;
    const char* rows;
    const char* drafts;
  };
  const std::vector<Case> cases{
      // No id (or not a text): dropped, and the next entry takes its position.
      {R"([{"name":"Lost"},{"id":7,"name":"Seven"},{"id":"","name":"Empty"},{"id":"ws_a","name":"A"}])",
       "ws_a|A|viewer|0|-|0", ""},
      // The first "drafts" in the server's order counts, even before a dropped entry.
      {R"([{"id":"ws_a","kind":"drafts"},{"id":"ws_b","kind":"drafts"}])", "ws_a||viewer|0|-|0,ws_b||viewer|0|-|1",
       "ws_a"},
      {R"([{"kind":"drafts"},{"id":"ws_b","kind":"drafts"}])", "ws_b||viewer|0|-|0", ""},
      // Counts and change marks: whole numbers of 64 signed bits only.
      {R"([{"id":"ws_a","count":3.5,"changed":5.0},{"id":"ws_b","count":9223372036854775808,"changed":-2},
           {"id":"ws_c","count":9223372036854775807,"changed":9223372036854775807},{"id":"ws_d","count":"3"}])",
       "ws_a||viewer|0|-|0,ws_b||viewer|0|-2|1,ws_c||viewer|9223372036854775807|9223372036854775807|2,"
       "ws_d||viewer|0|-|3",
       ""},
      {R"([{"id":"ws_a","name":5,"role":null}, 3, "ws_x"])", "ws_a||viewer|0|-|0", ""},
      {"[]", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noted(c.list), "wrote") << c.list;
    EXPECT_EQ(rows(), c.rows) << c.list;
    EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace_drafts:usr_1'"), c.drafts) << c.list;
  }
}

TEST_F(Copy, OnlyTheAccountsOwnRowsAreReplaced) {
  sign_in();
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_2', 'ws_o', 'Other', 'admin', 0)");
  ASSERT_EQ(noted(two), "wrote");
  ASSERT_EQ(noted(R"([{"id":"ws_t","name":"Team B","role":"admin","count":4}])"), "wrote");
  // Nor does another account's row count against an unchanged list.
  EXPECT_EQ(noted(R"([{"id":"ws_t","name":"Team B","role":"admin","count":4}])"), "same");
  EXPECT_EQ(q("SELECT account_id, id, name, position FROM workspaces ORDER BY account_id"),
            "usr_1|ws_t|Team B|0,usr_2|ws_o|Other|0");
}

TEST_F(Copy, AFailedRewriteLeavesTableAndSettingsAsTheyWere) {
  sign_in();
  ASSERT_EQ(noted(two), "wrote");
  const std::string rows_before = rows();
  const std::string settings_before = settings();
  sql("CREATE TEMP TRIGGER refuse AFTER INSERT ON workspaces WHEN NEW.id = 'ws_bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string failed = noted(R"([{"id":"ws_new","name":"New"},{"id":"ws_bad"}])", true);
  EXPECT_NE(failed.find("refused by the test"), std::string::npos) << failed;
  EXPECT_EQ(rows(), rows_before);
  EXPECT_EQ(settings(), settings_before);
  // The writer is free and whole afterwards.
  sql("DROP TRIGGER refuse");
  EXPECT_EQ(noted(R"([{"id":"ws_new","name":"New"}])", true), "wrote");
  EXPECT_EQ(rows(), "ws_new|New|viewer|0|-|0");
}

TEST_F(Copy, ThePlaceFollowsWhatTheServerSaid) {
  const std::string off = R"({"on":false,"list":[],"current":null,"shared":{"count":0,"owner":null},"can_create":false})";
  // Signed out, then signed in before any pull.
  EXPECT_EQ(json::serialize(state()), off);
  sign_in();
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_t', 'Team', 'admin', 0)");
  place("ws_t");
  EXPECT_EQ(json::serialize(state()), off);
  EXPECT_EQ(workspaces::place(*db().read()).value().kind, workspaces::Place::Kind::off);

  // Said, with no rows at all: the shared films.
  ASSERT_EQ(noted("[]"), "wrote");
  EXPECT_EQ(state().at("on"), json::value(true));
  EXPECT_EQ(current(), "null");

  // "shared" with no shared film.
  ASSERT_EQ(noted(two), "wrote");
  place("shared");
  EXPECT_EQ(current(), "null");
  EXPECT_EQ(json::serialize(state().at("shared")), R"({"count":0,"owner":null})");
  EXPECT_EQ(json::serialize(state().at("list")),
            R"([{"id":"ws_d","name":"Drafts","role":"admin","count":1,"kind":"drafts"},)"
            R"({"id":"ws_t","name":"Team","role":"editor","count":3,"kind":"team"}])");

  // A workspace the last pull removed: the first team answered, the stored value kept.
  place("ws_gone");
  EXPECT_EQ(current(), "\"ws_t\"");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_gone");

  // An unknown id is stored as it is; the state shows the default.
  auto set = workspaces::set_place(db(), std::string("ws_nowhere"));
  ASSERT_TRUE(set);
  EXPECT_EQ(json::serialize(set.value().at("current")), "\"ws_t\"");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_nowhere");

  // Drafts only: the drafts workspace, until a film is shared with the person.
  ASSERT_EQ(noted(R"([{"id":"ws_d","name":"Drafts","kind":"drafts"}])"), "wrote");
  EXPECT_EQ(current(), "\"ws_d\"");
  account_film("In drafts", "ws_d");
  EXPECT_EQ(current(), "\"ws_d\"");
  account_film("Shared", std::nullopt);
  EXPECT_EQ(current(), "null");
  EXPECT_EQ(state().at("shared").at("count"), json::value(1));
}

TEST_F(Copy, AFilmOfAWorkspaceThePersonIsNotInShowsTheSharedFilms) {
  sign_in();
  ASSERT_EQ(noted(two), "wrote");
  place("ws_d");
  const std::string id = film().id;
  sql(fmt::format("UPDATE projects SET account_id = 'usr_1', workspace_id = 'ws_else' WHERE id = '{}'", id));
  auto moved = workspaces::home_of_film(db(), id);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(json::serialize(moved.value().at("current")), "null");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "shared");
}

}  // namespace

// Pulled rows written by key, values turned into SQL, and the hold that keeps a pulled value off
// a field this computer is still sending.
#include "core/sync/apply/apply.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"

namespace {

namespace apply = quorvella_core::sync::apply;
namespace db = quorvella_core::db;
namespace json = quorvella_base::json;
namespace qs = quorvella_schema;
using quorvella_core::Result;
using quorvella_core::success;
using quorvella_test::in_pull;

// The name must be that of a synced table: the lookup's result is used unchecked.
const qs::Synced& table(std::string_view name) { return *qs::synced(name); }

// The text must hold a JSON object: value() throws on text that doesn't parse, but get_object()
// doesn't check what kind of value it got.
boost::json::object object(std::string_view text) { return json::parse_strict(text).value().get_object(); }

// The pull's rule for one pulled change of a row, given what of the row is pending here.
Result<void> pulled(const db::Connection& c, std::string_view tbl, std::string_view row_id, std::string_view op,
                    const boost::json::object& row, const std::optional<apply::Pend>& pend, std::int64_t seq) {
  const qs::Synced& t = table(tbl);
  auto key = apply::key_values(t, row_id).value();
  // One pending column is enough to put off a delete. The row stays, and the delete is held under
  // "*" without a value until the local change is answered.
  if (op == "delete") {
    if (pend) return apply::hold(c, tbl, row_id, "*", std::nullopt, seq);
    return apply::delete_row(c, t, key);
  }
  // Pulled values for pending columns are held, not dropped, each with the pull's sequence number.
  // With "code" pending, a pulled code and title at 9 hold the code at 9 and leave the title to be
  // written below.
  for (const auto& [col, value] : row) {
    if (pend && (pend->whole || pend->columns.contains(std::string(col)))) {
      BOOST_OUTCOME_TRY(apply::hold(c, tbl, row_id, col, value, seq));
    }
  }
  // With the whole row pending, the loop has held every column and nothing is left to write.
  if (pend && pend->whole) return success();
  // Refers to `pend` without copying it, so it must not be used after this call.
  const apply::Keep keep = [&](std::string_view col) { return pend && pend->columns.contains(std::string(col)); };
  if (op == "insert") return apply::upsert(c, t, key, row, keep);
  // The answer, whether the row was missing, isn't used: an update for a row that isn't here
  // counts as done.
  BOOST_OUTCOME_TRY(apply::update(c, t, key, row, keep));
  return success();
}

// A key of one column is the plain text. A key of several is a JSON array with exactly one value
// for each column, so one value for two columns is refused, and so is an object.
TEST(Apply, KeyTextsGiveTheirValuesOnlyWhenTheyFitTheKey) {
  EXPECT_EQ(apply::key_values(table("scenes"), "scn_a"), (apply::Key{"scn_a"}));
  EXPECT_EQ(apply::key_values(table("run_references"), "[\"run_1\",2]"), (apply::Key{"run_1", 2}));
  EXPECT_FALSE(apply::key_values(table("run_references"), "[\"run_1\"]"));
  EXPECT_FALSE(apply::key_values(table("run_references"), "run_1"));
  EXPECT_FALSE(apply::key_values(table("run_references"), "{\"a\":1}"));
  // The 3 is the number of the first parameter, which leaves ?1 and ?2 to the rest of the
  // statement.
  EXPECT_EQ(apply::where_key(table("run_references").key, 3), "\"run_id\" = ?3 AND \"position\" = ?4");
}

TEST(Apply, JsonValuesBecomeSqlValues) {
  const qs::Synced& images = table("images");
  using V = apply::Value;
  const db::Bytes bytes{std::byte{0x0a}, std::byte{0xff}};
  // An integer too large for 64 signed bits becomes a double. Objects are stored as compact text
  // with their keys in the order they came. In the bytes column "thumbhash" hex is read in either
  // case, and an odd number of digits or a wrong one gives NULL, not an error; the same hex in
  // "hash" stays text.
  const std::vector<std::tuple<std::string, std::string, V>> cases = {
      {"hash", "null", std::monostate{}},
      {"hash", "true", std::int64_t{1}},
      {"hash", "false", std::int64_t{0}},
      {"hash", "-7", std::int64_t{-7}},
      {"hash", "9223372036854775807", std::int64_t{9223372036854775807}},
      {"hash", "18446744073709551615", 18446744073709551615.0},
      {"hash", "1.5", 1.5},
      {"hash", "\"0aff\"", std::string("0aff")},
      {"thumbhash", "\"0aFF\"", bytes},
      {"thumbhash", "\"0AfF\"", bytes},
      {"thumbhash", "\"0af\"", std::monostate{}},
      {"thumbhash", "\"0g\"", std::monostate{}},
      {"hash", "{\"b\": 1, \"a\": [1, 2]}", std::string("{\"b\":1,\"a\":[1,2]}")},
  };
  for (const auto& [col, text, want] : cases) {
    EXPECT_EQ(apply::sql(images, col, json::parse_strict(text).value()), want) << col << " " << text;
  }
  EXPECT_FALSE(apply::hex("abc"));
  // Empty text is zero bytes, which isn't the same as text that can't be read.
  EXPECT_EQ(apply::hex(""), db::Bytes{});
}

TEST(Apply, AnUpdateWritesTheColumnsItCarriesAndMovesTheLocalStamp) {
  quorvella_test::SyncDb s;
  const qs::Synced& scenes = table("scenes");
  // Only unknown and local-only columns: nothing is written, the count says whether it is there.
  auto r = in_pull(s.d, [&](const db::Connection& c) -> Result<std::pair<bool, bool>> {
    BOOST_OUTCOME_TRY(bool here, apply::update(c, scenes, {"scn_a"}, object(R"({"mood":"x","updated_at":"t9"})"), {}));
    BOOST_OUTCOME_TRY(bool gone, apply::update(c, scenes, {"scn_z"}, object(R"({"mood":"x"})"), {}));
    return std::pair{here, gone};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  // True means that the row is missing: false for scn_a, true for scn_z.
  EXPECT_EQ(r.value(), std::pair(false, true));
  EXPECT_EQ(s.query("SELECT code, updated_at FROM scenes"), "S04B|t0");

  // A pulled insert of a row that is here updates it; a new row gets the key and a fresh stamp.
  ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& c) -> Result<void> {
    BOOST_OUTCOME_TRY(apply::upsert(c, scenes, {"scn_a"}, object(R"({"id":"scn_a","project_id":"prj_a","code":"S09","created_at":"t1","updated_at":"t1"})"), {}));
    return apply::upsert(c, scenes, {"scn_b"}, object(R"({"project_id":"prj_a","code":"S10","created_at":"t1","title":"Night"})"), {});
  }));
  // The pulled updated_at is this computer's own column: it gets the time of applying.
  EXPECT_EQ(s.query("SELECT id, code, created_at, title, updated_at LIKE '20%Z' FROM scenes ORDER BY id"),
            "scn_a|S09|t1||1,scn_b|S10|t1|Night|1");
  // Pulled writes must not enter the outbox, or they would be sent back to where they came from.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
}

// Restoring a folder walks up its parents: a pulled row that would close a loop is refused and
// the unit it came in writes nothing.
TEST(Apply, AFolderRowThatWouldBeItsOwnAncestorIsRefused) {
  quorvella_test::SyncDb s;
  const qs::Synced& scenes = table("scenes");
  // Builds the chain scn_c under scn_b under scn_a, which the cases below try to close.
  ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& c) -> Result<void> {
    BOOST_OUTCOME_TRY(apply::upsert(c, scenes, {"scn_b"}, object(R"({"project_id":"prj_a","code":"S10","created_at":"t1","kind":"variant","parent_id":"scn_a"})"), {}));
    return apply::upsert(c, scenes, {"scn_c"}, object(R"({"project_id":"prj_a","code":"S11","created_at":"t1","kind":"variant","parent_id":"scn_b"})"), {});
  }));
  struct Case {
    std::string id, op, row;
  };
  // In turn: a loop through all three folders, a folder put under itself, an insert that really
  // updates a row already here and closes a loop of two, and a new row that names itself. Inserts
  // and updates both need the check.
  const std::vector<Case> cases = {
      {"scn_a", "update", R"({"parent_id":"scn_c"})"},
      {"scn_a", "update", R"({"parent_id":"scn_a"})"},
      {"scn_a", "insert", R"({"project_id":"prj_a","code":"S04B","created_at":"t1","parent_id":"scn_b"})"},
      {"scn_d", "insert", R"({"project_id":"prj_a","code":"S12","created_at":"t1","parent_id":"scn_d"})"},
  };
  for (const auto& c : cases) {
    auto r = in_pull(s.d, [&](const db::Connection& k) -> Result<void> {
      return pulled(k, "scenes", c.id, c.op, object(c.row), std::nullopt, 1);
    });
    ASSERT_FALSE(r) << c.id << " " << c.row;
    EXPECT_EQ(r.error().to_string(), "folder " + c.id + " would be its own parent");
  }
  // After four refusals the chain is as it was built, and scn_d was never added.
  EXPECT_EQ(s.query("SELECT id, COALESCE(parent_id, '-') FROM scenes ORDER BY id"), "scn_a|-,scn_b|scn_a,scn_c|scn_b");
  // A parent that isn't here yet closes no loop.
  ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& k) -> Result<void> {
    return pulled(k, "scenes", "scn_a", "update", object(R"({"parent_id":"scn_later"})"), std::nullopt, 2);
  }));
}

TEST(Apply, APulledChangeWaitsForWhatIsStillPendingHere) {
  // `some` has one unsent column, and `whole` stands for a row with an unsent insert or delete.
  const apply::Pend some{false, {"code"}};
  const apply::Pend whole{true, {}};
  struct Case {
    std::string op;
    std::optional<apply::Pend> pend;
    std::string scenes;  // "id|code|title" after the change
    std::string held;    // "col|value|seq"
  };
  // Each operation is tried with nothing, one column and the whole row pending. The row starts as
  // code "S04B" without a title, and the change brings "S07" and "Dawn". Held values are JSON
  // text, hence the quotes, and a held delete has no value, shown as "-".
  const std::vector<Case> cases = {
      {"insert", std::nullopt, "scn_a|S07|Dawn", ""},
      {"insert", some, "scn_a|S04B|Dawn", "code|\"S07\"|9"},
      {"insert", whole, "scn_a|S04B|", "code|\"S07\"|9,title|\"Dawn\"|9"},
      {"update", std::nullopt, "scn_a|S07|Dawn", ""},
      {"update", some, "scn_a|S04B|Dawn", "code|\"S07\"|9"},
      {"update", whole, "scn_a|S04B|", "code|\"S07\"|9,title|\"Dawn\"|9"},
      {"delete", std::nullopt, "", ""},
      {"delete", some, "scn_a|S04B|", "*|-|9"},
      {"delete", whole, "scn_a|S04B|", "*|-|9"},
  };
  for (const Case& k : cases) {
    // Each case needs a new database, or rows held by one would show up in the next.
    quorvella_test::SyncDb s;
    auto r = in_pull(s.d, [&](const db::Connection& c) {
      return pulled(c, "scenes", "scn_a", k.op, object(R"({"code":"S07","title":"Dawn"})"), k.pend, 9);
    });
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string what = k.op + (k.pend ? (k.pend->whole ? " whole" : " some") : " none");
    EXPECT_EQ(s.query("SELECT id, code, title FROM scenes"), k.scenes) << what;
    EXPECT_EQ(s.query("SELECT col, value, seq FROM sync_held ORDER BY col"), k.held) << what;
  }
}

TEST(Apply, AHeldColumnKeepsItsNewestPulledValue) {
  // Both orders of arrival must end the same, since the higher sequence number wins and not the
  // later call. The value equals its number, so "10|10" also shows that the two are replaced
  // together.
  for (auto [first, second] : {std::pair{10, 7}, std::pair{7, 10}}) {
    quorvella_test::SyncDb s;
    ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& c) -> Result<void> {
      BOOST_OUTCOME_TRY(apply::hold(c, "scenes", "scn_a", "code", boost::json::value(first), first));
      return apply::hold(c, "scenes", "scn_a", "code", boost::json::value(second), second);
    }));
    EXPECT_EQ(s.query("SELECT value, seq FROM sync_held"), "10|10");
  }
}

TEST(Apply, ReleaseAppliesWhatCameAfterTheAnsweredChange) {
  struct Case {
    // The sequence number up to which the local change has been answered. With 15, the title held
    // at 12 is out of date and dropped, while the code held at 20 came later and is applied. With
    // 0, both came later.
    std::int64_t bound;
    bool still_pending;  // another unsent edit of "title"
    // What release reports: whether it changed the row. The code is applied in each case, so this
    // is true even where the title stays held.
    bool changed;
    std::string scene;  // "code|title"
    std::string held;
  };
  for (const Case& k : std::vector<Case>{{15, false, true, "S20|", ""},
                                         {0, false, true, "S20|T12", ""},
                                         {0, true, true, "S20|", "title|\"T12\"|12"}}) {
    quorvella_test::SyncDb s;
    // This unsent edit keeps the title held although its number is above the bound. The code
    // beside it is still released.
    if (k.still_pending) s.put("scenes", "scn_a", "update", "{\"title\":\"mine\"}");
    ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& c) -> Result<void> {
      BOOST_OUTCOME_TRY(apply::hold(c, "scenes", "scn_a", "title", boost::json::value("T12"), 12));
      return apply::hold(c, "scenes", "scn_a", "code", boost::json::value("S20"), 20);
    }));
    auto r = in_pull(s.d, [&](const db::Connection& c) { return apply::release(c, table("scenes"), "scn_a", k.bound); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r.value(), k.changed) << k.bound;
    EXPECT_EQ(s.query("SELECT code, title FROM scenes"), k.scene) << k.bound;
    EXPECT_EQ(s.query("SELECT col, value, seq FROM sync_held"), k.held) << k.bound;
  }
}

TEST(Apply, AHeldDeleteGoesThroughOnceTheLocalChangeIsAnswered) {
  quorvella_test::SyncDb s;
  ASSERT_TRUE(in_pull(s.d, [&](const db::Connection& c) { return apply::hold(c, "scenes", "scn_a", "*", std::nullopt, 30); }));
  // Nothing held for a key that doesn't read, and the values stay.
  auto bad = in_pull(s.d, [&](const db::Connection& c) { return apply::release(c, table("run_references"), "x", 40); });
  // The table has a key of two columns, which "x" doesn't fit. Release reports that nothing
  // changed, not an error.
  EXPECT_FALSE(bad.value());
  // The delete was held at 30, after the bound of 25, so it still counts and goes through.
  auto r = in_pull(s.d, [&](const db::Connection& c) { return apply::release(c, table("scenes"), "scn_a", 25); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r.value());
  EXPECT_EQ(s.query("SELECT count(*) FROM scenes"), "0");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_held"), "0");
}

TEST(Apply, PendingRowsAreWholeForInsertsAndDeletesAndColumnsForUpdates) {
  quorvella_test::SyncDb s;
  s.put("scenes", "scn_a", "update", "{\"code\":\"1\"}");
  s.put("scenes", "scn_a", "update", "{\"title\":\"2\"}");
  // An update whose column list can't be read adds no columns and doesn't make the call fail.
  s.put("scenes", "scn_a", "update", "not json");
  s.put("notes", "nte_1", "update", "{\"x\":1}");
  // A delete makes the row pending as a whole, so the columns of the updates before and after it
  // no longer show in the result.
  s.put("notes", "nte_1", "delete", std::nullopt);
  s.put("notes", "nte_1", "update", "{\"y\":1}");
  // Put in without a project, so it belongs to the person and not to a film.
  s.put("user_settings", "[\"user-1\",\"k\"]", "insert", "{}", std::nullopt);
  s.put("scenes", "scn_o", "insert", "{}", "prj_o");
  // Only rows of this film are returned. The insert for "prj_o" and the personal setting are left
  // out.
  auto film = in_pull(s.d, [&](const db::Connection& c) { return apply::pending(c, std::string("prj_a")); });
  ASSERT_TRUE(film) << film.error().to_string();
  EXPECT_EQ(film.value(), (apply::Pending{{{"notes", "nte_1"}, {true, {}}}, {{"scenes", "scn_a"}, {false, {"code", "title"}}}}));
  // No project means just the rows that have none, not the rows of every film.
  auto people = in_pull(s.d, [&](const db::Connection& c) { return apply::pending(c, std::nullopt); });
  EXPECT_EQ(people.value(), (apply::Pending{{{"user_settings", "[\"user-1\",\"k\"]"}, {true, {}}}}));
  auto one = in_pull(s.d, [&](const db::Connection& c) { return apply::pending_row(c, "scenes", "scn_x"); });
  // A row without unsent changes gives an empty result, not a Pend with no columns.
  EXPECT_FALSE(one.value());
}

TEST(Apply, VersionsNeverGoBack) {
  quorvella_test::SyncDb s;
  auto r = in_pull(s.d, [&](const db::Connection& c) -> Result<std::optional<std::int64_t>> {
    BOOST_OUTCOME_TRY(apply::set_version(c, "notes", "nte_1", 8));
    // The lower version is ignored without an error, so an old change that comes late does no harm
    // to the number.
    BOOST_OUTCOME_TRY(apply::set_version(c, "notes", "nte_1", 3));
    return apply::version(c, "notes", "nte_1");
  });
  EXPECT_EQ(r.value(), 8);
}

TEST(Apply, PathPartsThatEscapeOrBreakTheirRuleAreRefused) {
  // Empty parts pass, and so does a hash that isn't text. The rules hold for the path columns
  // alone, so "../x" is fine in a prompt but not in a hash. Upper-case letters in an extension are
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"hash":"0af1","ext":"jpg"})", true}, {R"({"hash":"","ext":""})", true},
      {R"({"hash":"../x"})", false},           {R"({"ext":"A1B"})", false},
      {R"({"ext":"JPEG"})", false},            {R"({"ext":"jpeg12"})", false},
      {R"({"hash":7,"prompt":"../x"})", true},
  };
  for (const auto& [row, ok] : cases) EXPECT_EQ(apply::paths_ok(table("images"), object(row)), ok) << row;
  // Beginning with the right folder isn't enough, as the ".." parts would climb out of it again.
  EXPECT_FALSE(apply::paths_ok(table("project_files"), object(R"({"rel_path":"files/../../x"})")));
  EXPECT_TRUE(apply::paths_ok(table("project_files"), object(R"({"rel_path":"files/a.pdf"})")));
}

TEST(Apply, TheCaptureFormSelectListAndTheDumpList) {
  EXPECT_EQ(apply::user_tables(),
            "('generator_state', 'video_generator_state', 'conversations', 'messages', 'chat_turns', 'chat_steps', "
            "'canvas_views', 'user_settings', 'notifications')");
  // Bytes are read out as hex text, the form that sql() turns back into bytes.
  EXPECT_NE(apply::read_row(table("images")).find("hex(\"thumbhash\")"), std::string::npos);
  EXPECT_EQ(apply::read_row(table("user_settings")), "\"user_id\", \"key\", \"value\"");
  const std::vector<std::string_view> cols{"id", "code"};
  // Each column gets the prefix "x.", so the statement that uses the list has to call its table x.
  EXPECT_EQ(apply::dump(cols), "x.\"id\", x.\"code\"");
}

}  // namespace

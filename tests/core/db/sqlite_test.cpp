// The SQLite layer: typed binding and reading, the statement cache, user functions, hooks.
#include "core/db/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_test::exec;

db::Connection open_memory() {
  auto c = db::Connection::open(":memory:", db::OpenFlags::read_write_create);
  EXPECT_TRUE(c) << c.error().to_string();
  return std::move(c).value();
}

TEST(Sqlite, BindsAndReadsEachTypeAndRefusesNullWhereAValueIsWanted) {
  auto c = open_memory();
  exec(c, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
  const db::Bytes blob{std::byte{0}, std::byte{7}};
  const std::optional<std::string> none;
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{1} << 40, 2.5,
                        std::string("é\0x", 4), blob, none));

  auto st = c.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st.value().step().value());
  const db::Row& row = st.value().row();
  EXPECT_EQ(row.get<std::int64_t>(0).value(), std::int64_t{1} << 40);
  EXPECT_EQ(row.get<double>("r").value(), 2.5);
  EXPECT_EQ(row.get<std::string>(2).value(), std::string("é\0x", 4));  // length kept, zero byte included
  EXPECT_EQ(row.get<db::Bytes>(3).value(), blob);
  EXPECT_EQ(row.get<std::optional<std::string>>(4).value(), std::nullopt);

  auto null = row.get<std::string>(4);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().db()->code, SQLITE_MISMATCH);
  EXPECT_FALSE(row.get<std::string>("missing"));
  EXPECT_FALSE(row.get<std::optional<std::string>>(9));  // no such column is not "NULL"
}

TEST(Sqlite, ErrorsCarryTheResultCodes) {
  auto c = open_memory();
  exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  auto dup = c.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().db()->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().db()->extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(c.exec("SELEC 1").error().db()->code, SQLITE_ERROR);
  EXPECT_FALSE(c.query_value<int>("SELECT id FROM t WHERE id = 2"));
  EXPECT_EQ(c.query_optional<int>("SELECT id FROM t WHERE id = 2").value(), std::nullopt);
}

TEST(Sqlite, CachedStatementsAreReusedUpToTheCapacity) {
  auto c = open_memory();
  c.set_cache_capacity(2);
  auto handle_of = [&](std::string_view sql) {
    auto st = c.cached(sql);
    EXPECT_TRUE(st);
    return st.value().handle();
  };
  sqlite3_stmt* one = handle_of("SELECT 1");
  EXPECT_EQ(handle_of("SELECT 1"), one);  // back in the cache when dropped, reset
  {
    // Two users of one text at once get two statements.
    auto a = c.cached("SELECT 1");
    auto b = c.cached("SELECT 1");
    EXPECT_NE(a.value().handle(), b.value().handle());
  }
  handle_of("SELECT 2");
  handle_of("SELECT 3");
  handle_of("SELECT 4");
  // Only the two most recent stay; a fresh statement runs all the same.
  EXPECT_EQ(c.query_value<int>("SELECT 1").value(), 1);
  // Bindings do not leak into the next user.
  EXPECT_EQ(c.query_value<int>("SELECT ?1", 5).value(), 5);
  EXPECT_EQ(c.query_value<std::optional<int>>("SELECT ?1").value(), std::nullopt);
}

TEST(Sqlite, ColumnsReadByNameFollowTheStatementAcrossTheCacheAndASchemaChange) {
  auto c = open_memory();
  exec(c, "CREATE TABLE t (a TEXT, b TEXT, c TEXT); INSERT INTO t VALUES ('1', '2', '3')");
  // Each name in any order, every time the cached statement comes back.
  auto read = [&](std::vector<std::string> names) {
    std::vector<std::string> out;
    EXPECT_TRUE(c.for_each("SELECT * FROM t", [&](const db::Row& row) -> quorvella_core::Result<void> {
      for (const std::string& n : names) {
        auto v = row.get<std::optional<std::string>>(n);
        out.push_back(v ? v.value().value_or("-") : "no column " + n);
      }
      EXPECT_FALSE(row.get<std::string>("missing"));
      return quorvella_core::success();
    }));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(read({"a", "b", "c"}), (V{"1", "2", "3"}));
  EXPECT_EQ(read({"c", "a", "c", "b"}), (V{"3", "1", "3", "2"}));
  // SQLite prepares the cached statement again; its columns are now others in another order.
  exec(c, "ALTER TABLE t RENAME COLUMN a TO z; ALTER TABLE t ADD COLUMN a TEXT; UPDATE t SET a = 'new'");
  EXPECT_EQ(read({"a", "b", "c", "z"}), (V{"new", "2", "3", "1"}));
}

TEST(Sqlite, StatementsOutlivingTheirConnectionAreSafe) {
  std::optional<db::Statement> kept;
  {
    auto c = open_memory();
    kept.emplace(std::move(c.cached("SELECT 1")).value());
  }
  kept.reset();  // finalizes instead of returning to a cache that is gone
  SUCCEED();
}

TEST(Sqlite, UserFunctionsAndHooks) {
  auto c = open_memory();
  ASSERT_TRUE(c.create_function("twice", 1, {.deterministic = true}, [](db::FunctionContext& f) {
    if (f.is_null(0)) return f.error("twice of nothing");
    f.result(f.int64(0) * 2);
  }));
  EXPECT_EQ(c.query_value<int>("SELECT twice(21)").value(), 42);
  auto failed = c.query_value<int>("SELECT twice(NULL)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().db()->message, "twice of nothing");

  exec(c, "CREATE TABLE t (x)");
  int commits = 0;
  int rollbacks = 0;
  bool veto = false;
  c.commit_hook([&] {
    ++commits;
    return veto;
  });
  c.rollback_hook([&] { ++rollbacks; });
  exec(c, "INSERT INTO t VALUES (1)");
  veto = true;
  EXPECT_FALSE(c.exec("INSERT INTO t VALUES (2)"));  // the hook turned the commit into a rollback
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(c.query_value<int>("SELECT COUNT(*) FROM t").value(), 1);
  c.commit_hook({});
  exec(c, "INSERT INTO t VALUES (3)");
  EXPECT_EQ(commits, 2);
}

TEST(Sqlite, KnowsItsFile) {
  quorvella_test::TempDir dir;
  auto c = db::Connection::open(dir / "a.db", db::OpenFlags::read_write_create);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().file_path(), std::filesystem::canonical(dir.path()) / "a.db");
  EXPECT_EQ(open_memory().file_path(), std::nullopt);
}

}  // namespace

namespace {

TEST(Sqlite, OneStatementFunctionsRefuseASecondStatement) {
  auto c = open_memory();
  exec(c, "CREATE TABLE t (x INTEGER)");
  auto two = c.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().db()->code, SQLITE_MISUSE);
  EXPECT_FALSE(c.query_value<int>("SELECT 1; DELETE FROM t"));
  EXPECT_EQ(c.query_value<int>("SELECT COUNT(*) FROM t").value(), 0);  // nothing ran
  // A closing semicolon, blanks and comments are no second statement; a script goes to exec.
  EXPECT_TRUE(c.execute("INSERT INTO t VALUES (1);  -- one\n /* done */ "));
  EXPECT_TRUE(c.exec("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)"));
  EXPECT_EQ(c.query_value<int>("SELECT COUNT(*) FROM t;").value(), 3);
}

TEST(Sqlite, ColumnsReadOnlyIntoTheirOwnTypeAndRange) {
  auto c = open_memory();
  struct Case {
    const char* sql;
    bool int_ok, int64_ok, double_ok, text_ok;
  };
  const Case cases[] = {
      {"SELECT 4294967297", false, true, true, false},
      {"SELECT -2147483648", true, true, true, false},
      {"SELECT 'abc'", false, false, false, true},
      {"SELECT '12'", false, false, false, true},
      {"SELECT 2.5", false, false, true, false},
      {"SELECT x'00'", false, false, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(static_cast<bool>(c.query_value<int>(k.sql)), k.int_ok) << k.sql;
    EXPECT_EQ(static_cast<bool>(c.query_value<std::int64_t>(k.sql)), k.int64_ok) << k.sql;
    EXPECT_EQ(static_cast<bool>(c.query_value<double>(k.sql)), k.double_ok) << k.sql;
    EXPECT_EQ(static_cast<bool>(c.query_value<std::string>(k.sql)), k.text_ok) << k.sql;
  }
  auto cut = c.query_value<int>("SELECT 4294967297 AS n");
  ASSERT_FALSE(cut);
  // A value of another storage class is what a row holds; an integer too big for its field
  // or a missing column is the reader at odds with its query.
  EXPECT_EQ(cut.error().db()->code, SQLITE_RANGE);
  EXPECT_FALSE(db::decoding_failure(cut.error()));
  EXPECT_EQ(cut.error().to_string(), "database: column 0 (n) holds 4294967297, out of the range wanted");
  auto text = c.query_value<int>("SELECT 'abc' AS n");
  EXPECT_EQ(text.error().to_string(), "database: column 0 (n) holds a text where an integer is wanted");
  EXPECT_TRUE(db::decoding_failure(text.error()));
  EXPECT_EQ(c.query_value<std::uint8_t>("SELECT 255").value(), 255);
  EXPECT_FALSE(c.query_value<std::uint8_t>("SELECT -1"));
}

}  // namespace

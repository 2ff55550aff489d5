// Reading rows: one row or none, every row, and columns as a tuple with their checks.
#include "core/reads/read.hpp"

#include <gtest/gtest.h>

#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace read = quorvella_core::reads;
using quorvella_test::exec;

// Each test gets its own database file with two rows: a, whose note is NULL, and b, whose note is
// text.
class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(c, "CREATE TABLE t (id TEXT, n INTEGER, note TEXT); INSERT INTO t VALUES ('a', 1, NULL), ('b', 2, 'hi');");
  }
  // Declared before the connection, which needs the directory to open its file; members are
  // destroyed in reverse, so the connection goes before the directory.
  quorvella_test::TempDir dir;
  db::Connection c = db::Connection::open(dir / "t.db", db::OpenFlags::read_write_create).value();
};

TEST_F(Reads, OneRowAsColumnsOrNoneWhenNoRowMatches) {
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a row matched.
  auto b = read::one(c, "SELECT id, n, note FROM t WHERE id = ?1",
                     read::columns<std::string, std::int64_t, std::optional<std::string>>, "b");
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_TRUE(b.value());
  EXPECT_EQ(*b.value(), std::make_tuple(std::string("b"), std::int64_t{2}, std::optional<std::string>("hi")));

  auto a = read::one(c, "SELECT note FROM t WHERE id = ?1", read::columns<std::optional<std::string>>, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<0>(*a.value()), std::nullopt);

  // No matching row is a success holding nothing, not an error.
  auto none = read::one(c, "SELECT id, n FROM t WHERE id = ?1", read::columns<std::string, std::int64_t>, "z");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
}

TEST_F(Reads, AColumnOfAnotherTypeFailsTheReadNamingIt) {
  // Columns are numbered from 0, so the text id, asked for as an integer, is column 1.
  auto r = read::one(c, "SELECT n, id FROM t WHERE id = 'a'", read::columns<std::int64_t, std::int64_t>);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("column 1 (id)"), std::string::npos) << r.error().to_string();
  // NULL reads only into an optional.
  auto null = read::one(c, "SELECT note FROM t WHERE id = 'a'", read::columns<std::string>);
  EXPECT_FALSE(null);
}

TEST_F(Reads, EveryRowAndTheFirstColumnsTextsInOrder) {
  auto all = read::all(c, "SELECT id, n FROM t ORDER BY n DESC", read::columns<std::string, std::int64_t>);
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(std::get<0>(all.value()[0]), "b");
  EXPECT_EQ(read::first_texts(c, "SELECT id FROM t ORDER BY id").value(), (std::vector<std::string>{"a", "b"}));
  // An integer column is refused rather than turned into text.
  EXPECT_FALSE(read::first_texts(c, "SELECT n FROM t"));
}

}  // namespace

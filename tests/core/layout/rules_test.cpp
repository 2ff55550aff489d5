// The path views' SQL tests and the registry's C++ rules give the same answer on every text.
#include "core/layout/rules.hpp"

#include <gtest/gtest.h>

#include "core/db/sqlite.hpp"
#include "schema/registry.hpp"

namespace {

namespace db = quorvella_core::db;
namespace rules = quorvella_core::layout::rules;

TEST(PathRules, SqlAndRegistryAgree) {
  auto c = db::Connection::open(":memory:", db::OpenFlags::read_write_create).value();
  const std::string hex64(64, 'f');
  const std::vector<std::string> texts = {
      "", "ab12", "AB12", "aB", hex64, "0", "g", "ab-1", "ab 1", "\xc3\xa9", "\xff", "png", "mp4", "jpeg",
      "webpx", "abcdef", "JPG", "a.b", ".", "..", "...", "a..b", "files/a.pdf", "/a", "/", "../a", "a/../b",
      "a/..", "a/./b", "a//b", "./a", "a/", "..a/b", "a/b..", "\\..\\a", "%2e%2e/a",
  };
  struct Rule {
    const char* name;
    std::string sql;
    bool (*cpp)(std::string_view) noexcept;
  };
  const std::vector<Rule> all = {
      {"hash", rules::hash_ok("?1"), quorvella_schema::valid_hash},
      {"ext", rules::ext_ok("?1"), quorvella_schema::valid_ext},
      {"rel", rules::rel_ok("?1"), quorvella_schema::valid_rel},
  };
  auto agree = [&](const Rule& rule, const std::string& text) {
    auto sql = c.query_value<bool>("SELECT " + rule.sql, text);
    ASSERT_TRUE(sql) << sql.error().to_string();
    EXPECT_EQ(sql.value(), rule.cpp(text)) << rule.name << " of \"" << text << "\"";
  };
  for (const Rule& rule : all) {
    for (const std::string& text : texts) agree(rule, text);
  }
  // The views' hash rule reads past a NUL byte, as the C++ rule does; GLOB stops at it.
  const Rule view_hash{"view hash", rules::view_hash_ok("?1"), quorvella_schema::valid_hash};
  for (const std::string& text : texts) agree(view_hash, text);
  for (const std::string& text : {std::string("ab\0zz", 5), std::string("ab\0", 3), std::string("\0", 1)}) {
    agree(view_hash, text);
  }
}

}  // namespace

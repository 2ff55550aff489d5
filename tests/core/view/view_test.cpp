// The window's layout memory: size bounds, stamps and what is forgotten first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/view/view.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace view = quorvella_core::view;
using quorvella_test::refusal;

// `patch` folds both outcomes into one text, "forgot N" or the refusal's message, while `stored`
// reads the raw setting, so a test can tell a refused patch from one that wrote.
class View : public quorvella_test::Repo {
 protected:
  std::string patch(const std::string& text) {
    auto r = view::patch(db(), json::parse_strict(text).value().as_object());
    return r ? fmt::format("forgot {}", r.value()) : refusal(r.error());
  }
  // A missing row reads as "-".
  std::string stored() const { return q("SELECT IFNULL((SELECT value FROM settings WHERE key = 'view_state'), '-')"); }
};

TEST_F(View, TheBoundsOfAKeyAndAValue) {
  const std::string k200(200, 'k');
  std::string wide;
  // 100 characters of two bytes each: 200 bytes, accepted just like the 200 plain letters.
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(patch(fmt::format(R"({{"{}":1}})", k200)), "forgot 0");
  EXPECT_EQ(patch(fmt::format(R"({{"{}":1}})", wide)), "forgot 0");
  const std::string before = stored();
  EXPECT_EQ(patch(fmt::format(R"({{"a":1,"{}k":1}})", k200)), "A view key is too long");
  // A null value doesn't excuse the key from its bound.
  EXPECT_EQ(patch(fmt::format(R"({{"{}k":null}})", k200)), "A view key is too long");
  // 4094 characters and the two quotes.
  EXPECT_EQ(patch(fmt::format(R"({{"v":"{}"}})", std::string(4094, 'x'))), "forgot 0");
  const std::string with_v = stored();
  // 4095 characters and two quotes make 4097 bytes, one over 4096. The valid "a" beside it isn't
  // written either.
  EXPECT_EQ(patch(fmt::format(R"({{"a":2,"w":"{}"}})", std::string(4095, 'x'))), "That view setting is too big to remember");
  EXPECT_EQ(stored(), with_v);
  EXPECT_NE(before, with_v);
}

TEST_F(View, StampsFollowKeyOrderAndTheOldestForgettableGoesFirst) {
  // "odd" is no pair of value and stamp and gets dropped; the stamp "x" is read as 0.
  sql(R"(INSERT INTO settings (key, value) VALUES ('view_state', '{"keep":[1,4],"odd":3,"quorvella.tabs.z":[1,"x"]}'))");
  EXPECT_EQ(patch(R"({"b":true,"a":false})"), "forgot 0");
  // New stamps go on from the highest kept, 4, in key order: "a" gets 5 and "b" 6, though the
  // patch names "b" first.
  EXPECT_EQ(stored(), R"({"a":[false,5],"b":[true,6],"keep":[1,4],"quorvella.tabs.z":[1,0]})");
  auto got = view::get(db()).value();
  EXPECT_EQ(json::write(got), R"({"a":false,"b":true,"keep":1,"quorvella.tabs.z":1})");

  // Growing past 16384 bytes forgets the stamp-0 entry first, then the oldest of the families.
  const std::string big(4090, 'x');
  // Key order again: chat.b gets 7, tabs.c 8 and tree.a 9, and the three still fit.
  EXPECT_EQ(patch(fmt::format(R"({{"quorvella.tree.a":"{0}","quorvella.chat.b":"{0}","quorvella.tabs.c":"{0}"}})", big)),
            "forgot 0");
  // A fourth big value passes the limit. Dropping tabs.z (stamp 0) isn't enough, so chat.b (7)
  // goes too, which makes 2.
  EXPECT_EQ(patch(fmt::format(R"({{"quorvella.tree.d":"{}"}})", big)), "forgot 2");
  auto left = view::get(db()).value();
  EXPECT_FALSE(left.contains("quorvella.tabs.z"));
  EXPECT_FALSE(left.contains("quorvella.chat.b"));
  EXPECT_TRUE(left.contains("quorvella.tree.a"));
  EXPECT_TRUE(left.contains("quorvella.tree.d"));

  // Nothing forgettable left: refused, and the stored text stays byte for byte.
  const std::string before = stored();
  // Five values of 4092 bytes are 20460 already, so forgetting older entries can't make room.
  EXPECT_EQ(patch(fmt::format(R"({{"p1":"{0}","p2":"{0}","p3":"{0}","p4":"{0}","p5":"{0}"}})", big)),
            "Too much to remember about this window");
  EXPECT_EQ(stored(), before);
}

}  // namespace

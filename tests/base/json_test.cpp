/*
 * Tests the JSON layer from text to record and back: the strict parser, the writers and the
 * decoding of values into C++ types. The writer tests compare whole output strings, so a change in
 * spacing, key order or number form shows up here. `Mark` and its `Decode` specialisation supply a
 * record for the decoding tests, which parse a text first and then check either the fields or the
 * exact error message.
 */
#include "base/json.hpp"
#include "base/json_pretty.hpp"
#include "base/unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace json = quorvella_base::json;

TEST(StrictJson, RefusesWhatTheLenientReaderAccepts) {
  const char* refused[] = {
      R"({"a":1,"a":2})",         // duplicate key
      R"({"x":{"a":1,"a":1}})",   // nested duplicate
      R"({"a":1} x)",             // trailing text
      R"({"a":1}{"b":2})",        // a second document
      R"([1,2,])",                // trailing comma
      "// c\n{}",                 // comment
      "",                         // nothing
      "\"\xff\"",                 // invalid UTF-8
  };
  for (const char* text : refused) EXPECT_FALSE(json::parse_strict(text)) << text;
  // What parses is UTF-8: every sequence the UTF-8 check refuses is refused inside a text, right
  // before its closing quote and in a key, and the edges of the valid ones are read.
  const std::pair<std::string, bool> sequences[] = {
      {"\x80", false},         {"\xbf", false},         {"\xc0\x80", false},        {"\xc1\xbf", false},
      {"\xc2", false},         {"\xe0\x9f\xbf", false},  {"\xed\xa0\x80", false},     {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false}, {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false}, {"\xff", false},
      {"\xe2\x82", false},     {"\xc2\x80", true},      {"\xdf\xbf", true},         {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},  {"\xee\x80\x80", true},  {"\xef\xbf\xbf", true},     {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
  };
  for (const auto& [bytes, valid] : sequences) {
    ASSERT_EQ(quorvella_base::unicode::is_utf8(bytes), valid);
    // A cut-off sequence such as \xe2\x82 meets a letter in the first text and the closing quote
    // in the other two; neither may be taken for its third byte.
    for (const std::string& text : {"\"a" + bytes + "b\"", "\"" + bytes + "\"", "{\"" + bytes + "\":1}"}) {
      EXPECT_EQ(json::parse_strict(text).has_value(), valid) << text;
    }
  }
  auto dup = json::parse_strict(R"({"a":1,"a":2})");
  EXPECT_EQ(dup.error().message, "duplicate key `a`");
  EXPECT_EQ(json::parse_strict(R"({"":1,"":2})").error().message, "duplicate key ``");

  // Key `a` stands in the outer and in the inner object: duplicates are looked for per object.
  // White space around the document is allowed.
  auto ok = json::parse_strict(" {\"a\":[1,2.5,\"x\",null,true],\"b\":{\"a\":1}} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(ok.value()), R"({"a":[1,2.5,"x",null,true],"b":{"a":1}})");
}

// A double keeps a mark of being one: 100.0 gets `.0`, and -0.0 its sign. Plain digits run up to
// 1e15, and 1e16 switches to an exponent; at the small end 1e-5 is still written out and 1e-7
// isn't.
TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},     {-0.0, "-0.0"},         {1.5, "1.5"},         {0.1, "0.1"},
      {100.0, "100.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e17, "1.25e17"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"},   {0.039, "0.039"},
      {123456.789, "123456.789"},
  };
  for (auto [d, text] : cases) {
    std::string out;
    json::write_double(out, d);
    EXPECT_EQ(out, text) << d;
  }
}

// `write` keeps the order of insertion, while `sorted` orders keys by byte in nested objects too:
// `Z` (0x5A) before `z` (0x7A), and `é` last because its first byte is 0xC3. The slash and `é` go
// out unescaped.
TEST(JsonWriter, KeepsOrderOrSortsByBytesAndEscapesLikeSerde) {
  json::object o;
  o["b"] = 1;
  o["a"] = json::object{{"z", 1}, {"Z", 2}};
  o["é"] = "tab\there \"quoted\" \x01 /";
  EXPECT_EQ(json::write(o), "{\"b\":1,\"a\":{\"z\":1,\"Z\":2},\"é\":\"tab\\there \\\"quoted\\\" \\u0001 /\"}");
  EXPECT_EQ(json::sorted(o), "{\"a\":{\"Z\":2,\"z\":1},\"b\":1,\"é\":\"tab\\there \\\"quoted\\\" \\u0001 /\"}");
}

// Long texts are looked through a word at a time: a character to escape is found wherever it
// falls in one, and a long text read back is the same text.
TEST(JsonWriter, EscapesACharacterAtAnyPlaceInALongText) {
  // The plain characters include the neighbours of the escaped ones: space follows 0x1F, `!` and
  // `#` enclose the quote, `[` and `]` enclose the backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
      {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [c, escaped] : cases) {
    // The 19 filler bytes let the character start at offsets 0 to 19, which covers each place in
    // an 8-byte word at least twice.
    for (std::size_t at = 0; at <= 19; ++at) {
      const std::string text = std::string(at, 'a') + c + std::string(19 - at, 'b');
      EXPECT_EQ(json::write(json::value(text)), "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'b') + "\"")
          << "at " << at << ": " << escaped;
    }
  }
  const std::string big = std::string(1 << 20, 'x') + "\"\\\n\xc3\xa9" + std::string(100, 'y');
  auto back = json::parse_strict(json::write(json::value(big)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().as_string(), big);
}

// The texts left out of a sorted value, each escaped in its place in pieces of any size, give the
// sorted value's text; keys and shorter texts stay where they are.
TEST(JsonWriter, LongTextsLeftOutGoBackInPiecesOfAnySize) {
  const json::value o = {
      {"z", json::array{"long \"one\"\n", 1, "ab"}},
      {"a", json::object{{"k", "tab\there \xc3\xa9"}, {"a long key", "x"}}},
      {"m", "four"},
  };
  // The limit itself counts as long: `four`, with exactly 4 bytes, is left out, while `ab` and `x`
  // stay. The key `a long key` is over the limit and stays too, since only values are taken out.
  std::vector<json::LeftOut> left;
  const std::string out = json::sorted(o, 4, left);
  EXPECT_EQ(out, R"({"a":{"a long key":"x","k":""},"m":"","z":["",1,"ab"]})");
  ASSERT_EQ(left.size(), 3u);
  // With pieces of 1 byte the two bytes of `é` reach `write_escaped` in separate calls, so it has
  // to pass them on without asking for whole characters.
  for (std::size_t piece : {1, 2, 5, 100}) {
    std::string whole;
    std::size_t from = 0;
    for (const json::LeftOut& l : left) {
      // `at` is an offset into `out`, between the two quotes of the emptied text: 28 for the
      // first, the value of `k`. The entries have to come in ascending order, as `l.at - from` is
      // unsigned and would wrap.
      whole.append(out, from, l.at - from);
      for (std::size_t i = 0; i < l.text.size(); i += piece) json::write_escaped(whole, l.text.substr(i, piece));
      from = l.at;
    }
    whole.append(out, from);
    EXPECT_EQ(whole, json::sorted(o)) << piece;
  }
}

TEST(JsonWriter, PrettyIndentsByTwoAndSortsKeys) {
  json::object o;
  o["b"] = json::array{1, "x", json::object{}};
  o["a"] = json::object{{"z", nullptr}, {"Z", 1.5}};
  o["c"] = json::array{};
  EXPECT_EQ(json::pretty(o),
            "{\n  \"a\": {\n    \"Z\": 1.5,\n    \"z\": null\n  },\n  \"b\": [\n    1,\n    \"x\",\n    {}\n  ],\n"
            "  \"c\": []\n}");
  EXPECT_EQ(json::pretty(json::value(3)), "3");
}

struct Mark {
  std::string id;
  std::int64_t in;
  std::optional<std::string> author_id;
  bool mine;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed around it, and it has to come before the first `decode<Mark>`.
template <>
struct quorvella_base::json::Decode<Mark> {
  static Read<Mark> read(const value& v) {
    // `of` takes an object, or an array of 4 elements. It is given no key list, so array elements
    // are matched by the order of the calls below; swapping two of them breaks the array form.
    // Each TRY returns its error at once.
    BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Mark", 4));
    BOOST_OUTCOME_TRY(auto id, f.required<std::string>("id"));
    BOOST_OUTCOME_TRY(auto in, f.required<std::int64_t>("in"));
    BOOST_OUTCOME_TRY(auto author_id, f.optional<std::string>("author_id"));
    // Only a missing field gets the default; a null is refused.
    BOOST_OUTCOME_TRY(auto mine, f.defaulted<bool>("mine", false));
    return Mark{id, in, author_id, mine};
  }
};

namespace {

TEST(JsonRecords, ReadByKeyOrByPosition) {
  auto read = [](const char* text) { return json::decode<Mark>(json::parse_strict(text).value()); };
  auto m = read(R"({"id":"m1","in":3,"foo":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value().in, 3);
  EXPECT_FALSE(m.value().author_id);
  EXPECT_FALSE(m.value().mine);

  auto a = read(R"(["m1",3,"u1",true])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value().author_id, "u1");
  EXPECT_TRUE(a.value().mine);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"in":3})", "missing field `id`"},
      {R"({"id":"m","in":12.5})", "invalid type: floating point `12.5`, expected i64 for `in`"},
      {R"({"id":"m","in":2.0})", "invalid type: floating point `2.0`, expected i64 for `in`"},
      {R"({"id":"m","in":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64 for `in`"},
      {R"({"id":"m","in":1,"mine":null})", "invalid type: null, expected a boolean for `mine`"},
      {R"(["m1",3,"u1"])", "invalid length 3, expected struct Mark with 4 elements"},
      {R"("m1")", "invalid type: string \"m1\", expected struct Mark"},
  };
  // 2^64 - 1 fits an unsigned integer but not an i64, so the value is called invalid, not the
  // type; 2.0 is refused by type although it is whole.
  for (auto [text, message] : refused) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

// 4294967295 is 2^32 - 1, the last value that fits. A floating point number isn't narrowed to an
// integer, but an integer is read as a double.
TEST(JsonRecords, IntegerRanges) {
  auto u32 = [](const char* text) { return json::decode<std::uint32_t>(json::parse_strict(text).value()); };
  EXPECT_EQ(u32("4294967295").value(), 4294967295u);
  EXPECT_FALSE(u32("4294967296"));
  EXPECT_FALSE(u32("-1"));
  EXPECT_FALSE(u32("2.0"));
  EXPECT_EQ(json::decode<double>(json::parse_strict("2").value()).value(), 2.0);
}

TEST(JsonRecords, MapsVariantsAndShorterArrays) {
  auto map = json::decode<std::map<std::string, int>>(json::parse_strict(R"({"b":1,"720p":2,"1080p":3})").value());
  ASSERT_TRUE(map);
  std::vector<std::string> keys;
  for (const auto& kv : map.value()) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"1080p", "720p", "b"}));

  auto variant = [](const char* text) { return json::read_variant(json::parse_strict(text).value(), {"a", "b", "c"}); };
  EXPECT_EQ(variant(R"("c")").value(), 2u);
  EXPECT_EQ(variant(R"("A")").error().message, "unknown variant `A`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(variant("1").error().message, "invalid type: integer `1`, expected a string");

  // The return type is spelled out because the TRY lines return errors while the last line returns
  // a `Mark`, and a lambda can't deduce one type from both.
  auto leading = [](const char* text) -> json::Read<Mark> {
    json::value v = json::parse_strict(text).value();  // Fields points into it
    BOOST_OUTCOME_TRY(auto f, json::Fields::of(v, "Mark", 2, 4));
    BOOST_OUTCOME_TRY(auto id, f.required<std::string>("id"));
    BOOST_OUTCOME_TRY(auto in, f.required<std::int64_t>("in"));
    BOOST_OUTCOME_TRY(auto author_id, f.optional<std::string>("author_id"));
    BOOST_OUTCOME_TRY(auto mine, f.defaulted<bool>("mine", true));
    return Mark{id, in, author_id, mine};
  };
  auto two = leading(R"(["m", 1])");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two.value().author_id);
  EXPECT_TRUE(two.value().mine);
  EXPECT_EQ(leading(R"(["m"])").error().message, "invalid length 1, expected struct Mark with 2 to 4 elements");
  EXPECT_EQ(leading(R"(["m",1,null,false,0])").error().message,
            "invalid length 5, expected struct Mark with 2 to 4 elements");
}

}  // namespace

/*
 * Checks the text protocol with the agent host without starting a process. Incoming bytes are cut
 * into lines, each line is classified, and replies and film calls are then read from the parsed
 * objects; outgoing requests and answers are compared byte for byte, so key order and the final
 * line feed count. The tests share no state, and most run a table of cases, printing the input of
 * one that fails.
 */
#include "core/assistant/host/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace {

namespace host = quorvella_core::assistant::host;
using quorvella_core::Error;

TEST(HostLines, SplitAtLineFeedsDroppingCarriageReturnsAndKeepTheLastLine) {
  host::Lines lines;
  // Only "a" is complete here. The "b" is held until the next feed brings "c" and a line feed,
  // which makes "bc".
  lines.feed("a\r\nb");
  EXPECT_EQ(lines.next(), "a");
  EXPECT_EQ(lines.next(), std::nullopt);
  lines.feed("c\n\n \n");
  EXPECT_EQ(lines.next(), "bc");
  EXPECT_EQ(lines.next(), "");
  EXPECT_EQ(lines.next(), " ");
  EXPECT_EQ(lines.rest(), std::nullopt);
  lines.feed("tail\r");
  EXPECT_EQ(lines.next(), std::nullopt);
  // The carriage return stays, since it is dropped only before a line feed.
  EXPECT_EQ(lines.rest(), "tail\r");

  // A line much longer than any buffer, fed in pieces.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 8192) lines.feed(std::string_view(big).substr(i, 8192));
  EXPECT_EQ(lines.next(), std::nullopt);
  lines.feed("\n");
  EXPECT_EQ(lines.next(), big);

  // Read in place in uneven pieces, as the reader does: every line comes out whole, in order,
  // across the buffer's compacting and growing.
  host::Lines read;
  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 3000; ++i) {
    sent.push_back(std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26) + std::to_string(i));
    stream += sent.back() + (i % 5 == 0 ? "\r\n" : "\n");
  }
  std::vector<std::string> got;
  // Pieces run 1, 8, 15 and so on to 302, then from 8 again, so cuts fall at shifting places in
  // the lines. The last piece is trimmed to what is left of the stream.
  for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece % 301 + 7) {
    const std::size_t n = std::min(piece, stream.size() - at);
    std::memcpy(read.room(n).data(), stream.data() + at, n);
    read.wrote(n);
    while (auto line = read.next()) got.emplace_back(*line);
  }
  EXPECT_EQ(got, sent);
}

TEST(HostLines, ClassifyEachLineByItsFirstMatch) {
  struct Case {
    const char* line;
    std::size_t kind;  // index in host::Line
  };
  // A text "replyTo" wins over any "kind", while a numeric one doesn't count. Index 3 is valid
  // JSON that matches nothing, even an array or a number; index 4 is whatever isn't exactly one
  // JSON value, such as a blank line or two objects in a row.
  const Case cases[] = {
      {R"({"replyTo":"1","ok":true})", 0},
      {R"({"kind":"event","replyTo":"1","ok":true})", 0},
      {R"({"kind":"event","seq":1})", 1},
      {R"({"kind":"film","id":"f"})", 2},
      {R"({"replyTo":1,"ok":true})", 3},
      {R"({"kind":"other"})", 3},
      {"[1,2]", 3},
      {"42", 3},
      {"", 4},
      {"   ", 4},
      {R"({"ok":)", 4},
      {"not json", 4},
      {R"({"a":1} {"b":2})", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(host::classify(c.line).index(), c.kind) << c.line;
}

TEST(HostLines, RepliesGiveTheirRequestsOutcome) {
  struct Case {
    const char* reply;
    std::optional<const char*> value;  // compact JSON of a success
    Error::Kind kind;
    const char* text;
  };
  // Only the boolean true is a success: 1 and "true" are refusals. The code picks the error's
  // kind, even with "ok" missing, and an "error" that is absent or not text gives way to a default
  // message for that kind.
  const Case cases[] = {
      {R"({"ok":true,"value":{"a":1}})", R"({"a":1})", {}, ""},
      {R"({"ok":true})", "null", {}, ""},
      {R"({"ok":1})", std::nullopt, Error::Kind::Rejected, "Agent command failed"},
      {R"({"ok":"true","error":"no"})", std::nullopt, Error::Kind::Rejected, "no"},
      {R"({"ok":false,"error":5})", std::nullopt, Error::Kind::Rejected, "Agent command failed"},
      {R"({"ok":false,"code":"session_unavailable","error":"gone"})", std::nullopt,
       Error::Kind::AgentSessionUnavailable, "gone"},
      {R"({"code":"session_unavailable"})", std::nullopt, Error::Kind::AgentSessionUnavailable,
       "Pi session file or anchor is unavailable"},
      {R"({"ok":false,"code":"other","error":"x"})", std::nullopt, Error::Kind::Rejected, "x"},
  };
  for (const Case& c : cases) {
    auto r = host::outcome_of(boost::json::parse(c.reply).as_object());
    if (c.value) {
      // Stops the whole test, as reading a value from a failed result would be invalid.
      ASSERT_TRUE(r) << c.reply;
      EXPECT_EQ(quorvella_base::json::write(r.value()), *c.value) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
      EXPECT_EQ(*r.error().text(), c.text) << c.reply;
    }
  }
}

TEST(HostLines, RequestsAndAnswersAreCompactWithSortedKeys) {
  EXPECT_EQ(host::request_line("2", "models", nullptr), "{\"id\":\"2\",\"kind\":\"models\"}\n");
  // The request's own id and kind replace those in the parameters: "x" becomes "3" and "y" becomes
  // "abort".
  EXPECT_EQ(host::request_line("3", "abort", boost::json::parse(R"({"turnId":"t","id":"x","kind":"y","chatId":"é"})")),
            "{\"chatId\":\"é\",\"id\":\"3\",\"kind\":\"abort\",\"turnId\":\"t\"}\n");
  EXPECT_EQ(host::request_line("4", "open", boost::json::parse(R"({"b":{"z":1,"a":2}})")),
            "{\"b\":{\"a\":2,\"z\":1},\"id\":\"4\",\"kind\":\"open\"}\n");
  // Parameters that aren't an object add nothing to the line, as with null above.
  EXPECT_EQ(host::request_line("5", "anchor", boost::json::parse("[1]")), "{\"id\":\"5\",\"kind\":\"anchor\"}\n");
  EXPECT_EQ(host::answer_error("f1", "Agent tool scope expired for c/t"),
            "{\"error\":\"Agent tool scope expired for c/t\",\"ok\":false,\"replyTo\":\"f1\"}\n");
  EXPECT_EQ(host::answer_ok("f2", boost::json::parse(R"({"kind":"text"})")),
            "{\"ok\":true,\"replyTo\":\"f2\",\"value\":{\"kind\":\"text\"}}\n");
}

// A request's long texts are escaped as its line is taken: pieces of any size, cutting the texts
// and what lies between them anywhere, give the request's whole sorted line.
TEST(HostLines, ARequestTakenInPiecesOfAnySizeIsItsWholeLine) {
  // The texts are 70004, 65537 and 65535 bytes long, around the piece size of 65536 used below,
  // with characters to escape at the first and last byte of this one.
  const std::string a = "\"" + std::string(70000, 'a') + "\xc3\xa9\n";
  const std::string b = std::string(65536, 'b') + "\\";
  auto params = [&] { return boost::json::value{{"b", boost::json::array{b, 1, std::string(65535, 'c')}}, {"a", a}}; };
  boost::json::value expected = params();
  expected.as_object()["id"] = "7";
  expected.as_object()["kind"] = "open";
  const std::string whole = quorvella_base::json::sorted(expected) + "\n";
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    host::OutLine line = host::OutLine::request("7", "open", params());
    std::string got;
    for (bool done = false; !done;) {
      const std::size_t before = got.size();
      done = line.take(got, n);
      if (!done) {
        // Each piece but the last must bring at least n bytes, though it may bring more. The line
        // is about 201000 bytes, so with n at 1048576 the first take has to finish it.
        EXPECT_GE(got.size() - before, n);
      }
    }
    EXPECT_EQ(got, whole) << n;
  }
  EXPECT_EQ(host::request_line("7", "open", params()), whole);
}

TEST(HostLines, FilmCallFieldsReadAsEmptyWhenMissingOrNotText) {
  // The chat is a number, and the operation and call id are absent; both cases read as empty text,
  // not as an error.
  auto call = host::film_call_of(boost::json::parse(R"({"kind":"film","id":"f","chatId":7,"turnId":"t","args":{"a":1}})").as_object());
  EXPECT_EQ(call.id, "f");
  EXPECT_EQ(call.chat, "");
  EXPECT_EQ(call.turn, "t");
  EXPECT_EQ(call.operation, "");
  EXPECT_EQ(call.call_id, "");
  EXPECT_EQ(quorvella_base::json::write(call.args), R"({"a":1})");
  EXPECT_TRUE(host::film_call_of(boost::json::object{}).args.is_null());
}

TEST(HostLines, OneOffLimitsAddFiveSecondsToANonNegativeInteger) {
  struct Case {
    const char* params;
    std::uint64_t ms;
  };
  // A missing, negative, fractional or text limit counts as 60000, giving 65000, but 0 is a real
  // limit and gives 5000. Values above the signed 64-bit range still add up exactly. The sum stops
  // at the largest unsigned value: 18446744073709550000 plus 5000 would pass it by 3385.
  const Case cases[] = {
      {R"({"timeoutMs":60000})", 65000},
      {R"({"timeoutMs":240000})", 245000},
      {R"({})", 65000},
      {"null", 65000},
      {R"({"timeoutMs":-1})", 65000},
      {R"({"timeoutMs":1.5})", 65000},
      {R"({"timeoutMs":"60000"})", 65000},
      {R"({"timeoutMs":0})", 5000},
      {R"({"timeoutMs":9223372036854775808})", 9223372036854780808ull},
      {R"({"timeoutMs":18446744073709551615})", 18446744073709551615ull},
      {R"({"timeoutMs":18446744073709550000})", 18446744073709551615ull},
  };
  for (const Case& c : cases) EXPECT_EQ(host::oneoff_limit_ms(boost::json::parse(c.params)), c.ms) << c.params;
}

}  // namespace

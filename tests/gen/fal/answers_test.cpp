/*
 * Checks the functions that turn fal's answers into texts, addresses, waits and verdicts. Nothing
 * here opens a connection: each test hands in a body, a header or a status and compares the
 * result. The expected texts form a chain: the detail drawn from a body ends up in the sentence of
 * describe_rejection, poll_http_error gives that kind of sentence for a final status, and
 * is_key_refusal matches the sentence made for a 401. Changing the wording in one place therefore
 * tends to break several tests.
 */
#include "gen/fal/answers.hpp"

#include <chrono>
#include <ctime>
#include <limits>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

namespace fal = quorvella_gen::fal;
using namespace std::chrono_literals;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: 400 times "é" is 800 bytes in UTF-8 and still stays
// whole. The ellipsis comes on top of the limit, so a text that was cut holds 401 characters.
TEST(FalTruncate, CountsScalarValues) {
  EXPECT_EQ(fal::truncate(std::string(401, 'a'), 400), std::string(400, 'a') + "…");
  EXPECT_EQ(fal::truncate(std::string(400, 'a'), 400), std::string(400, 'a'));
  EXPECT_EQ(fal::truncate(repeat("é", 400), 400), repeat("é", 400));
  EXPECT_EQ(fal::truncate(repeat("é", 401), 400), repeat("é", 400) + "…");
  EXPECT_EQ(fal::truncate("", 0), "");
}

// Each problem in a detail list reads as "field: message [type at index]", and several are joined
// with "; ". From ["body","image_urls",2] the field is image_urls and the index 2, while -1 gives
// no index. Entries without a msg are dropped. A body with no usable detail comes back as compact
// JSON, or trimmed if it isn't JSON.
TEST(FalDetail, ReadsErrorBodies) {
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {"  not json at all \n", "not json at all"},
      {R"({"detail":"Bad key"})", "Bad key"},
      {R"({"detail":[{"msg":"field required"}]})", "field required"},
      {R"({"detail":[{"msg":"too big","loc":["body","image_urls",2],"type":"value_error"}]})",
       "image_urls: too big [value_error at 2]"},
      {R"({"detail":[{"msg":"bad","loc":["body","prompt"],"type":"type_error"}]})", "prompt: bad [type_error]"},
      {R"({"detail":[{"msg":"a","loc":[1]},{"nomsg":1},{"msg":"b","type":"t"}]})", "a; b [t]"},
      {R"({"detail":[{"msg":"neg","loc":["x",-1],"type":"t"}]})", "x: neg [t]"},
      {R"({"detail":[]})", R"({"detail":[]})"},
      {R"({"error": "x" , "code":  5})", R"({"error":"x","code":5})"},
      {R"({"detail":7})", R"({"detail":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fal::fal_detail(c.body), c.detail) << c.body;
  // The detail obeys the 400-character limit as well: 500 letters come back as 400 and an
  // ellipsis.
  EXPECT_EQ(fal::fal_detail(R"({"detail":")" + std::string(500, 'x') + "\"}"), std::string(400, 'x') + "…");
}

// Entries whose url is missing or isn't a string are skipped and the others keep their order.
// Fields of the wrong shape give an empty list or no value, not an error.
TEST(FalOutputs, ReadsImageAndVideoAddresses) {
  auto v = boost::json::parse(R"({"images":[{"url":"a"},{"url":3},{"x":1},{"url":"b"}],"video":{"url":"v"}})");
  EXPECT_EQ(fal::output_urls(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fal::output_video_url(v), "v");
  auto none = boost::json::parse(R"({"images":{},"video":"v"})");
  EXPECT_TRUE(fal::output_urls(none).empty());
  EXPECT_FALSE(fal::output_video_url(none));
}

// Writes the date form used in HTTP headers. That form is in GMT, hence gmtime_r and not local
// time, and it carries whole seconds only.
std::string http_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A plain number is trimmed and may have a plus sign, but a minus or a fraction makes it
// unreadable. A date in the past gives no wait at all, whereas "0" gives a wait of zero.
TEST(FalRetryAfter, ReadsSecondsAndDatesAndSaturates) {
  EXPECT_EQ(fal::retry_after("  7 "), 7s);
  EXPECT_EQ(fal::retry_after("+3"), 3s);
  EXPECT_EQ(fal::retry_after("0"), 0s);
  EXPECT_FALSE(fal::retry_after("-3"));
  EXPECT_FALSE(fal::retry_after(""));
  EXPECT_FALSE(fal::retry_after("soon"));
  EXPECT_FALSE(fal::retry_after("1.5"));
  // The largest number a header may carry: no overflow, the longest wait instead.
  EXPECT_EQ(fal::retry_after("18446744073709551615"), std::chrono::nanoseconds::max());
  EXPECT_FALSE(fal::retry_after("18446744073709551616"));  // beyond 64 bits: neither form
  auto ahead = fal::retry_after(http_date(std::chrono::system_clock::now() + 120s));
  ASSERT_TRUE(ahead);
  // The clock moves on between writing the date and reading it, and fractions of a second are
  // lost, so the wait comes out just under 120 s. Five seconds of slack cover a slow machine.
  EXPECT_GT(*ahead, 115s);
  EXPECT_LE(*ahead, 120s);
  EXPECT_FALSE(fal::retry_after(http_date(std::chrono::system_clock::now() - 120s)));
}

// The result is random, so the range is sampled 200 times: for 2 s it runs from 1 s up to, but not
// including, 2 s. Zero is the special case, since its range would be empty, and the longest
// duration must not overflow.
TEST(FalJitter, LiesFromHalfUpToTheWhole) {
  for (int i = 0; i < 200; ++i) {
    auto j = fal::jitter(2s);
    EXPECT_GE(j, 1s);
    EXPECT_LT(j, 2s);
  }
  EXPECT_EQ(fal::jitter(0s), 0s);
  EXPECT_GE(fal::jitter(std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max() / 2);
}

// Case matters for the key sentence, so a capital F fails, while NSFW is found in either case.
TEST(FalRefusals, KeyAndSafety) {
  EXPECT_TRUE(fal::is_key_refusal("fal refused the key (401): nope"));
  EXPECT_FALSE(fal::is_key_refusal("Fal refused the key"));
  EXPECT_TRUE(fal::is_safety_block("Flagged by the NSFW filter"));
  EXPECT_TRUE(fal::is_safety_block("has_nsfw_concepts: [true]"));
  EXPECT_FALSE(fal::is_safety_block("all fine"));
}

// Indexes in the tags count from zero and the notes from one, so "at 1" becomes "Reference 2". An
// index that is missing or isn't a number gives "A reference". The tag needs its opening bracket
// and exact lower case, but not the closing bracket. A content policy tag next to a size tag
// leaves no note.
TEST(FalRejectionNote, NamesTheSubject) {
  const std::string size = " is the wrong size for this model. Use another one.";
  struct Case {
    std::string text;
    std::optional<std::string> note;
  } cases[] = {
      {"x [image_too_large at 1] y", "Reference 2" + size},
      {"x [image_too_large] y", "A reference" + size},
      {"[image_too_large at two]", "A reference" + size},
      {"[image_too_small at +0]", "Reference 1" + size},
      {"[image_too_large at 1] [content_policy_violation]", std::nullopt},
      {"[no_media_generated]", "The model made nothing for this prompt. Try other words."},
      {"[face_detection_error at 3]", "Reference 4 has no face the model could find. Use one with a clear face."},
      {"[file_download_error at 0", "Reference 1 couldn't be read by the model. Use another one."},
      {"[IMAGE_TOO_LARGE at 1]", std::nullopt},
      {"image_too_large at 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fal::rejection_note(c.text), c.note) << c.text;
}

// Statuses 401 and 403 blame the key, and safety wording in the detail replaces the whole sentence
// with the fixed policy text.
TEST(FalDescribeRejection, PicksTheSentence) {
  EXPECT_EQ(fal::describe_rejection(403, R"({"detail":"Key gone"})"), "fal refused the key (403): Key gone");
  EXPECT_EQ(fal::describe_rejection(401, "nope"), "fal refused the key (401): nope");
  EXPECT_EQ(fal::describe_rejection(400, R"({"detail":"NSFW content"})"), fal::content_policy);
  EXPECT_EQ(fal::describe_rejection(422, R"({"detail":"bad"})"), "fal rejected the request (422): bad");
}

// A passing error lets polling go on and names the step that failed; a final one ends it with the
// rejection sentence, in which the step doesn't appear.
TEST(FalPollHttpError, PassingOrFinal) {
  EXPECT_EQ(fal::poll_http_error("status", 429, ""), fal::PollError(fal::Passing{"fal status returned 429"}));
  EXPECT_EQ(fal::poll_http_error("result", 500, ""), fal::PollError(fal::Passing{"fal result returned 500"}));
  EXPECT_EQ(fal::poll_http_error("status", 404, R"({"detail":"gone"})"),
            fal::PollError(fal::Final{"fal rejected the request (404): gone"}));
  EXPECT_EQ(fal::poll_http_error("status", 404, ""), fal::PollError(fal::Final{"fal rejected the request (404): "}));
}

// Both the 504 and the header are required. The header's name matches in any case, its value only
// byte for byte, so "User" or a trailing control character fails.
TEST(FalStartDeadline, NeedsExactlyUser) {
  EXPECT_TRUE(fal::start_deadline_passed(504, {{"x-fal-request-timeout-type", "user"}}));
  EXPECT_TRUE(fal::start_deadline_passed(504, {{"X-Fal-Request-Timeout-Type", "user"}}));
  EXPECT_FALSE(fal::start_deadline_passed(504, {{"x-fal-request-timeout-type", "User"}}));
  EXPECT_FALSE(fal::start_deadline_passed(504, {}));
  EXPECT_FALSE(fal::start_deadline_passed(500, {{"x-fal-request-timeout-type", "user"}}));
  EXPECT_FALSE(fal::start_deadline_passed(504, {{"x-fal-request-timeout-type", "user\x01"}}));
}

}  // namespace

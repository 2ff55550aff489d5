/*
 * Checks the client that holds the fal key: which requests get the key, which keys are accepted,
 * how addresses are joined and how long uploads are remembered. The fixture points the client at a
 * local fake server. A request passes through auth() before web().send(): auth() returns either
 * the request with the key attached or an error, so a refusal leaves nothing to send.
 */
#include "gen/fal/client.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fal = quorvella_gen::fal;
namespace http = quorvella_gen::http;
using namespace std::chrono_literals;

// The bases end in one, no and two slashes as input for the joining test. The values are given by
// position, so reordering the fields of FalSettings would mix them up.
fal::FalSettings at(const std::string& base) { return {base + "/", base + "/rest", base + "//", 1s, 5s}; }

// The order of the members matters: the client is built from the runtime's executor and the
// server's address, so both must exist before it.
struct FalClientTest : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  quorvella_test::FakeFal fake;
  fal::FalClient client = fal::FalClient::make(rt.executor(), "fal-test-key", at(fake.base())).value();
};

TEST_F(FalClientTest, TheKeyGoesOnlyToTheBases) {
  // Capturing starts before the first auth(), so the final check covers log lines from the sent
  // request and from the refused ones.
  quorvella_test::LogCapture logs;
  fake.set_request("r1", "IN_QUEUE");
  http::Request put;
  put.method = "PUT";
  put.url = fake.cancel_url("some/model", "r1");
  // The request already carries another key; the server must see the client's own in its place.
  put.header("authorization", "Key someone-else");
  auto keyed = client.auth(put);
  ASSERT_TRUE(keyed);
  auto got = quorvella_test::await(rt.executor(), client.web().send(keyed.value()));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got.value().body, R"({"status":"CANCELLATION_REQUESTED"})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Key fal-test-key");

  // Same host, another port; another host; another scheme: refused unsent, naming the host.
  quorvella_test::FakeFal stranger;
  for (std::string url : {stranger.base() + "/x", std::string("http://localhost:") + std::to_string(fake.port()) + "/x",
                          "https://127.0.0.1:" + std::to_string(fake.port()) + "/x"}) {
    http::Request r;
    r.url = url;
    auto refused = client.auth(r);
    ASSERT_FALSE(refused) << url;
    std::string text = refused.error().to_string();
    EXPECT_NE(text.find("not to "), std::string::npos) << text;
    EXPECT_EQ(text.find("fal-test-key"), std::string::npos);
  }
  EXPECT_TRUE(stranger.requests().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("fal-test-key"), std::string::npos) << line;
}

TEST_F(FalClientTest, KeysWithControlCharactersAreRefused) {
  // "a\0b" needs its length given, because a string built from a bare literal would stop at the
  // null byte.
  for (std::string key : {std::string("abc\r\nX-Evil: 1"), std::string("abc\n"), std::string("a\0b", 3), std::string("tab\there"), std::string("del\x7f")}) {
    auto made = fal::FalClient::make(rt.executor(), key, at(fake.base()));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(),
              "rejected: A fal key can't contain line breaks or other control characters.");
  }
}

TEST_F(FalClientTest, BasesAreJoinedWithoutTheirTrailingSlashes) {
  EXPECT_EQ(client.queue_url("/a/b"), fake.base() + "/a/b");
  EXPECT_EQ(client.api_url("/v1/x"), fake.base() + "/v1/x");
  EXPECT_EQ(client.rest_url("/storage"), fake.base() + "/rest/storage");
  EXPECT_TRUE(fal::FalSettings::build().queue_base.starts_with("https://"));
}

TEST_F(FalClientTest, UploadsServeForSixHoursAndCopiesShareThem) {
  // Six hours are 21,600 s: an upload one second younger is still served, one of exactly that age
  // isn't. Using one `now` throughout keeps the boundary exact. The copy is made before anything
  // is remembered, so a hit through it proves shared state.
  auto now = std::chrono::system_clock::now();
  fal::FalClient copy = client;
  client.remember_upload("h1", "https://cdn/one", now - 21'599s);
  client.remember_upload("h2", "https://cdn/two", now - 21'600s);
  EXPECT_EQ(copy.cached_upload("h1", now), "https://cdn/one");
  EXPECT_FALSE(copy.cached_upload("h2", now));
  EXPECT_FALSE(copy.cached_upload("h3", now));
}

}  // namespace

/*
 * Sends requests through the HTTP client to a local test server and checks both sides: what the
 * server logged, and whether the caller gets an answer or an offline error. A test first scripts
 * the server's answers for a method and path, then makes the call, which blocks the test thread
 * until the client's coroutine on the runtime is done. An HTTP error status can still be an
 * answer; offline is for failed connections and for replies that can't be taken as the service's
 * own.
 */
#include "core/sync/net/http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace net = quorvella_core::sync::net;
using quorvella_server::Knob;
using quorvella_server::Server;
using namespace std::chrono_literals;

struct Transport : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server = Server::start().value();

  // An empty base means the server's TLS address, and "ca" means its CA file. Both defaults read
  // from the server, so a test that has destroyed it must pass both arguments.
  net::Http http(std::string base = {}, std::string ca = "ca") {
    return net::Http(rt.executor(), base.empty() ? server->base() : base, "0.4.5",
                     ca == "ca" ? server->ca_file().string() : ca);
  }
  net::Called call(net::Http& h, net::Req req) { return quorvella_test::await(rt.executor(), h.call(std::move(req))); }
  // The script has to be in place before the call. Each call gets a new client, so no connection
  // is carried over from one case to the next.
  net::Called get(const std::string& path, std::vector<Knob> knobs) {
    server->script("GET", path, std::move(knobs));
    auto h = http();
    return call(h, net::Req{"GET", path, std::nullopt, {}});
  }
};

TEST_F(Transport, SendsTheProtocolTheTokenAndTheBodyAfterTheBase) {
  // The extra slashes must go, or the joined path would start with "//v1".
  auto h = http(server->base() + "//");
  EXPECT_EQ(h.base(), server->base());
  server->script("POST", "/v1/mutate", {Knob::json(200, R"({"seq":4})")});
  server->script("GET", "/v1/pull/user", {Knob::json(200, "{}")});
  auto posted = call(h, net::Req{"POST", "/v1/mutate", boost::json::value{{"a", 1}}, {{"authorization", "Bearer t"}}});
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(posted.value().status, 200);
  EXPECT_EQ(posted.value().body.at("seq"), 4);
  // Only "POST" posts.
  ASSERT_TRUE(call(h, net::Req{"post", "/v1/pull/user?since=3", boost::json::value{{"b", 2}}, {}}));
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/mutate");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  ASSERT_GE(seen[0].headers.size(), 3u);
  // Headers added by the HTTP layer are skipped. The rest must come in this order: protocol, app,
  // then the caller's own.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers)
    if (k.starts_with("x-quorvella") || k == "authorization") names.push_back(k + "=" + v);
  EXPECT_EQ(names, (std::vector<std::string>{"x-quorvella-protocol=1", "x-quorvella-app=0.4.5", "authorization=Bearer t"}));
  // The lower-case "post" went out as a GET, and its query was logged apart from the path.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/pull/user");
  EXPECT_EQ(seen[1].query, "since=3");
}

TEST_F(Transport, OnlyAnAnswerTypedAsJsonIsRead) {
  struct Case {
    std::string type;
    std::string body;
    int status;
    std::optional<std::string> offline;  // none: a Resp
  };
  // The type is matched by case, with parameters such as the charset allowed after it. It is
  // checked before the body, so good JSON typed "text/json" is still "not our service". With the
  // right type, an empty body or text after the JSON is "unreadable answer". A 401 or 503 with
  // JSON is an answer like any other.
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", R"({"x":1})", 200, std::nullopt},
      {"application/json", R"({"error":"expired"})", 401, std::nullopt},
      {"application/json", R"({"error":"busy"})", 503, std::nullopt},
      {"Application/JSON", R"({"x":1})", 200, "not our service (200)"},
      {"text/json", R"({"x":1})", 200, "not our service (200)"},
      {"", R"({"x":1})", 200, "not our service (200)"},
      {"application/json", "", 200, "unreadable answer (200)"},
      {"application/json", "{\"x\":1} trailing", 200, "unreadable answer (200)"},
      {"text/html", "<html>Bad gateway</html>", 502, "not our service (502)"},
  };
  for (const auto& c : cases) {
    auto got = get("/v1/pull/user", {Knob::text(c.status, c.body, c.type)});
    if (c.offline) {
      ASSERT_FALSE(got) << c.type << " " << c.body;
      EXPECT_EQ(got.error().text, *c.offline);
    } else {
      ASSERT_TRUE(got) << c.type << ": " << got.error().text;
      EXPECT_EQ(got.value().status, c.status);
      EXPECT_TRUE(got.value().body.is_object());
    }
  }
}

TEST_F(Transport, ARefusalWithoutJsonKeepsItsStatusAndRetryAfter) {
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> wait;
  };
  // Blanks around the number and a single plus are accepted, and waits above an hour are cut to
  // 3600 seconds, so 3601 gives 3600. Dates, fractions, negative numbers and numbers too long to
  // read give no wait at all, not the cap.
  const std::vector<Case> cases = {
      {"30", 30s}, {"+30", 30s}, {" 30\t", 30s}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"99999", 3600s}, {"3600", 3600s}, {"3601", 3600s},
      {"++1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = get("/v1/mutate", {Knob::text(429, "slow down").retry_after(c.value)});
    ASSERT_TRUE(got) << c.value << ": " << got.error().text;
    EXPECT_EQ(got.value().status, 429);
    // The status alone tells the caller what to do here, so a refusal without JSON is an answer
    // with a null body, where the 502 page in the test before was offline.
    EXPECT_TRUE(got.value().body.is_null());
    EXPECT_EQ(got.value().retry_after, c.wait) << "'" << c.value << "'";
  }
  auto too_large = get("/v1/mutate", {Knob::empty(413)});
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large.value().status, 413);
  EXPECT_FALSE(too_large.value().retry_after);
  auto json = get("/v1/mutate", {Knob::json(503, "{}").retry_after("+7")});
  ASSERT_TRUE(json);
  EXPECT_EQ(json.value().retry_after, 7s);
}

TEST_F(Transport, ABrokenAnswerIsOfflineWithoutTheAddress) {
  // Three ways to break: the connection is reset before the request is read, reset after it, or
  // the answer is cut short.
  std::vector<Knob> broken(3, Knob::json(200, R"({"x":1})"));
  broken[0].reset = Knob::Reset::before_reading;
  broken[1].reset = Knob::Reset::after_reading;
  broken[2].short_by = 10;
  for (const auto& k : broken) {
    auto got = get("/v1/pull/user", {k});
    ASSERT_FALSE(got);
    // The wording comes from lower layers and may differ, so only two things are fixed: there is a
    // text, and it doesn't give the address away.
    EXPECT_FALSE(got.error().text.empty());
    EXPECT_EQ(got.error().text.find("127.0.0.1"), std::string::npos) << got.error().text;
  }
  // Nobody there at all.
  const std::string base = server->base();
  server.reset();
  auto h = http(base, "");
  auto gone = call(h, net::Req{"GET", "/v1/pull/user", std::nullopt, {}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text.find("127.0.0.1"), std::string::npos) << gone.error().text;
}

TEST_F(Transport, TheServersCaIsTrustedBesideTheSystemsNeverInItsPlace) {
  server->script("GET", "/v1/pull/user", {Knob::json(200, "{}")});
  auto without = http({}, "");
  auto refused = call(without, net::Req{"GET", "/v1/pull/user", std::nullopt, {}});
  ASSERT_FALSE(refused);
  // The text has to name the certificate, so that a refused CA can be told from a server that
  // isn't there.
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  auto with = http();
  EXPECT_TRUE(call(with, net::Req{"GET", "/v1/pull/user", std::nullopt, {}}));
  // A plain address needs no CA.
  auto plain = http(server->plain_base(), "");
  EXPECT_TRUE(call(plain, net::Req{"GET", "/v1/pull/user", std::nullopt, {}}));
}

}  // namespace

/*
 * Runs the live socket's connect against a local test server, and checks the mapping from base
 * address to socket address on its own. The test thread blocks in await while the coroutine runs
 * on the runtime's workers, so each result is there before the next step. What the server is told
 * to answer decides how a connect ends, and its request log shows what was really sent.
 */
#include "core/sync/live/socket.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace live = quorvella_core::sync::live;
namespace net = quorvella_core::sync::net;
using quorvella_server::Knob;
using quorvella_server::Server;
using namespace std::chrono_literals;

TEST(WsUrl, KeepsHostPortAndPathAndKnowsOnlyTwoSchemes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/live"},
      {"https://api.example.com", "wss://api.example.com/v1/live"},
      {"https://api.example.com/base//", "wss://api.example.com/base/v1/live"},
      {"HTTPS://api.example.com", std::nullopt},
      {"ftp://api.example.com", std::nullopt},
      {"api.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(live::ws_url(base), want) << base;
}

// Gives the wait on bye() a value, so that a test can expect it to finish.
boost::asio::awaitable<bool> said_bye(live::Socket& s) {
  co_await s.bye();
  co_return true;
}

struct Connect : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server = Server::start().value();

  // "ca" stands for the server's own CA file; other text is passed on as it is, so "" adds no CA.
  // The base must be one that ws_url accepts, because its result is used unchecked.
  live::Opened open(const std::string& base, net::Headers headers, std::string ca = "ca",
                    std::chrono::milliseconds limit = 20s) {
    live::Settings s{"0.4.5", ca == "ca" ? server->ca_file().string() : ca, limit};
    return quorvella_test::await(rt.executor(), live::connect(*live::ws_url(base), std::move(headers), s));
  }
  net::Headers token() { return {{"authorization", "Bearer " + server->token_for("u1")}}; }
};

TEST_F(Connect, OpensOverTlsWithTheCaAndPlainAndGreets) {
  for (const auto& base : {server->base(), server->plain_base()}) {
    auto s = open(base, token());
    ASSERT_TRUE(s) << base << ": " << s.error().debug();
    auto hello = quorvella_test::await(rt.executor(), s.value()->read());
    EXPECT_EQ(hello.kind, live::Socket::Message::Kind::text);
    EXPECT_EQ(hello.data, R"({"t":"hello"})");
    ASSERT_TRUE(quorvella_test::await(rt.executor(), s.value()->send("ping")));
    EXPECT_EQ(quorvella_test::await(rt.executor(), s.value()->read()).data, "pong");
    EXPECT_TRUE(quorvella_test::await(rt.executor(), said_bye(*s.value())));
  }
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  // The TLS base came first in the loop, so its request is the first one logged.
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].header("x-quorvella-protocol"), "1");
  EXPECT_EQ(seen[0].header("x-quorvella-app"), "0.4.5");
  // Without the server's CA the system's trust refuses it.
  auto refused = open(server->base(), token(), "");
  ASSERT_FALSE(refused);
  // The handshake failed before there was an HTTP answer, so the error has no status.
  EXPECT_FALSE(refused.error().status());
}

TEST_F(Connect, RefusalsCarryTheirStatusAndRetryAfter) {
  // The answers are used in order, one for each connect: 426 first, then 503.
  server->script("GET", "/v1/live", {Knob::json(426, "{}").retry_after("120"), Knob::json(503, "{}")});
  auto old = open(server->base(), token());
  ASSERT_FALSE(old);
  ASSERT_TRUE(old.error().status());
  EXPECT_EQ(old.error().status()->status, 426);
  EXPECT_EQ(old.error().status()->retry_after, 120s);
  EXPECT_EQ(old.error().debug(), "Status { status: 426, retry_after: Some(120s) }");
  auto busy = open(server->base(), token());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().debug(), "Status { status: 503, retry_after: None }");
  // An empty script hands the path back to the server's own handling, which wants a token.
  server->script("GET", "/v1/live", {});
  auto unsigned_in = open(server->base(), {});
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().status()->status, 401);
}

TEST_F(Connect, SilenceTimesOutAndABadHeaderIsLeftOut) {
  Knob silent;
  silent.hold = true;
  server->script("GET", "/v1/live", {silent});
  auto quiet = open(server->base(), token(), "ca", 300ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().debug(), R"(Net("timed out"))");
  server->script("GET", "/v1/live", {});
  auto headers = token();
  // Written out as it is, the line break would end this header and start another. Only this header
  // is dropped, and the connect still succeeds.
  headers.emplace_back("x-broken", "two\r\nlines");
  headers.emplace_back("x-fine", "yes");
  auto s = open(server->plain_base(), headers);
  ASSERT_TRUE(s) << s.error().debug();
  auto seen = server->requests().back();
  EXPECT_FALSE(seen.header("x-broken"));
  EXPECT_EQ(seen.header("x-fine"), "yes");
  auto nowhere = quorvella_test::await(rt.executor(), live::connect("ws:///v1/live", {}, live::Settings{"0.4.5", {}}));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().debug(), R"(Net("no host"))");
}

TEST(NetSignature, IsStableBetweenLooks) { EXPECT_EQ(live::net_signature(), live::net_signature()); }

}  // namespace

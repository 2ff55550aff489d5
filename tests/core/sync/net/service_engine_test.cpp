/*
 * Checks how the service engine turns the server's replies into either a response or a reason to
 * stop. Each request takes its headers from the token; a 401 leads to one refresh and one more
 * try, and a second 401 ends in sign-in. The tests steer the server's answers and the token's
 * state, then compare the outcome with the number of refreshes and of requests the server saw.
 */
#include "tests/fakes/service_engine.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/await.hpp"

namespace {

using quorvella_core::routing::Resp;
using quorvella_core::routing::Stop;
using quorvella_server::Knob;
using quorvella_server::Server;

struct Engine : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server = Server::start().value();
  quorvella_test::ServiceEngine engine{rt.executor(), *server};
  // The engine holds its token by a more general type. The cast isn't checked at run time, so it
  // holds only while ServiceEngine makes a ServerToken.
  quorvella_test::ServerToken& token = static_cast<quorvella_test::ServerToken&>(*engine.token);

  quorvella_core::routing::RespOrStop ask() {
    return quorvella_test::await(rt.executor(), engine.request("GET", "/v1/generations/i-1", std::nullopt));
  }
};

TEST_F(Engine, TheTokenIsRefreshedOnceAfterA401) {
  auto signed_in = ask();
  ASSERT_TRUE(std::holds_alternative<Resp>(signed_in));
  EXPECT_EQ(std::get<Resp>(signed_in).status, 404);
  EXPECT_EQ(token.refreshes(), 0);

  // A refused token: one refresh, one retry with the new headers.
  server->script("GET", "/v1/generations/i-1", {Knob::json(401, R"({"error":"expired"})"), Knob::json(200, "{}")});
  auto again = ask();
  ASSERT_TRUE(std::holds_alternative<Resp>(again));
  EXPECT_EQ(std::get<Resp>(again).status, 200);
  EXPECT_EQ(token.refreshes(), 1);

  // Refused twice: sign in.
  server->script("GET", "/v1/generations/i-1", {Knob::json(401, R"({"error":"expired"})")});
  // The one scripted 401 answers both the first try and the retry.
  auto twice = ask();
  ASSERT_TRUE(std::holds_alternative<Stop>(twice));
  EXPECT_EQ(std::get<Stop>(twice).kind, Stop::Kind::sign_in);
  EXPECT_EQ(token.refreshes(), 2);
  // One request for the first call, then two for each of the calls that met a 401: 1 + 2 + 2 = 5.
  EXPECT_EQ(server->count("GET", "/v1/generations/i-1"), 5u);
}

TEST_F(Engine, NoHeadersAnOldAppAndNoServerAreStops) {
  server->require_update(true);
  auto old = ask();
  ASSERT_TRUE(std::holds_alternative<Stop>(old));
  EXPECT_EQ(std::get<Stop>(old).kind, Stop::Kind::update);
  server->require_update(false);

  token.sign_out();
  const auto before = server->requests().size();
  auto out = ask();
  ASSERT_TRUE(std::holds_alternative<Stop>(out));
  EXPECT_EQ(std::get<Stop>(out).kind, Stop::Kind::sign_in);
  // The stop came from the missing headers alone: nothing was sent.
  EXPECT_EQ(server->requests().size(), before);

  quorvella_test::ServiceEngine lost{rt.executor(), *server};
  // With headers put in by hand the request gets past the sign-in stop and fails on the connection
  // instead.
  static_cast<quorvella_test::ServerToken&>(*lost.token).put(quorvella_test::net::Headers{{"authorization", "Bearer t"}});
  server.reset();
  auto gone = quorvella_test::await(rt.executor(), lost.request("GET", "/v1/generations/i-1", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<Stop>(gone));
  EXPECT_EQ(std::get<Stop>(gone).kind, Stop::Kind::offline);
}

}  // namespace

// The account as the transport's access-token source.

#include <gtest/gtest.h>

#include "core/account/session_token.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace {

namespace account = quorvella_core::account;
using quorvella_core::sync::net::Headers;
using quorvella_server::Knob;
using quorvella_test::AccountTest;

using AccountToken = AccountTest;

// Without an account and with a signed-out one the source answers alike: no headers at all, and a
// refresh that reports false.
TEST_F(AccountToken, NoneUntilBoundAndWhileSignedOut) {
  account::SessionToken source;
  EXPECT_EQ(run(source.headers()), std::nullopt);
  EXPECT_FALSE(run(source.refresh()));
  source.bind(make());
  EXPECT_EQ(run(source.headers()), std::nullopt);
  EXPECT_FALSE(run(source.refresh()));
}

TEST_F(AccountToken, AFreshTokenIsOneBearerPair) {
  sign_in();
  auto a = make();
  account::SessionToken source;
  source.bind(a);
  // The account starts without an access token, so this first call renews it. That is the single
  // refresh counted below.
  auto first = run(source.headers());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].first, "authorization");
  EXPECT_EQ((*first)[0].second, "Bearer " + *a->state().locked()->access_token);
  // The token is fresh now: no second renewal, and the server takes it.
  EXPECT_EQ(run(source.headers()), first);
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  // Asking outright renews even a fresh token, hence the second request.
  EXPECT_TRUE(run(source.refresh()));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 2u);
}

TEST_F(AccountToken, LaterSendsTheHeldTokenOrAnEmptyOne) {
  sign_in();
  auto a = make();
  account::SessionToken source;
  source.bind(a);
  // The renewal fails but the session stands, so the source still answers with a header, its token
  // empty. No header at all is kept for being signed out, as after `ended` below.
  server->script("POST", "/v1/auth/refresh", {Knob::json(503, "{}")});
  EXPECT_EQ(run(source.headers()), (Headers{{"authorization", "Bearer "}}));
  // True although the service gives no new token: it tells that there is still a session.
  EXPECT_TRUE(run(source.refresh()));
  a->state().locked()->access_token = "old";  // held, but due
  EXPECT_EQ(run(source.headers()), (Headers{{"authorization", "Bearer old"}}));
  a->ended("ada@example.com");
  EXPECT_EQ(run(source.headers()), std::nullopt);
  EXPECT_FALSE(run(source.refresh()));
}

TEST_F(AccountToken, ASecondBindKeepsTheFirstAccount) {
  sign_in();
  auto first = make();
  // Its keyring and folder are new, so this account is signed out. Had the second bind replaced
  // the first, `headers` would give none.
  auto other = account::Account::make(rt, config, std::make_shared<quorvella_test::FakeSecrets>(), dir / "elsewhere", "",
                                      std::nullopt, {});
  account::SessionToken source;
  source.bind(first);
  source.bind(other);
  EXPECT_TRUE(run(source.headers()));
}

}  // namespace

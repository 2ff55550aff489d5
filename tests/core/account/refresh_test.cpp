// Renewing the session against the local server's account service: when a token is due, one
// renewal for many callers, the answers that end a sign-in, the back-off, and a sign-in the
// keyring can't hold.

#include <future>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace json = quorvella_base::json;
using account::Phase;
using account::Renewal;
using quorvella_server::Knob;
using quorvella_test::AccountTest;
using std::chrono::seconds;

// Most tests store a sign-in, create the account, script the server's answer and then look at the
// state, the keyring and the requests sent.
class AccountRefresh : public AccountTest {
 protected:
  std::string key() const { return config.session_key("ada@example.com"); }
  // A missing entry, text that doesn't parse and an object without the member all give an empty
  // string, so a failed save shows up as a mismatch and not as an exception.
  std::string stored_token() const {
    auto v = json::parse_strict(secrets->value(key()).value_or("{}"));
    return v && v.value().as_object().contains("refresh_token")
               ? std::string(v.value().at("refresh_token").as_string())
               : std::string();
  }
  // Read in a statement of its own: a guard living on through run() would hold the state the
  // renewal locks.
  static std::uint64_t generation(account::Account& a) { return a.state().locked()->generation; }
};

TEST_F(AccountRefresh, TheFirstRequestForATokenRenewsAndTheNewPairIsSaved) {
  const std::string first = sign_in();
  auto a = make();
  const Renewal r = run(a->current_token());
  ASSERT_EQ(r.kind, Renewal::Kind::token);
  EXPECT_FALSE(r.token.empty());
  // This guard is held to the end of the test, so nothing below may run a coroutine that needs the
  // state.
  auto s = a->state().locked();
  EXPECT_EQ(s->access_token, r.token);
  EXPECT_NE(s->refresh_token, first);
  // A token is due after four fifths of its life: 3600 s * 0.8 = 2880 s.
  EXPECT_EQ(s->refresh_at, now + seconds(2880));  // the server's hour
  EXPECT_EQ(s->generation, 1u);
  EXPECT_TRUE(s->online);
  EXPECT_EQ(stored_token(), *s->refresh_token);
  const auto sent = server->requests().back();
  // The request carries the token from the sign-in, not the one that has just replaced it.
  EXPECT_EQ(sent.body, fmt::format(R"({{"device_id":"","refresh_token":"{}"}})", first));
}

TEST_F(AccountRefresh, ItsLifetime) {
  struct Case {
    std::string expires;  // the member's JSON, empty for none
    quorvella_core::db::Instant due;
  };
  const auto at = [&](std::int64_t s) { return now + seconds(s); };
  // A missing, negative, fractional or textual lifetime counts as 900 s, so the token is due after
  // 720. One second gives 0.8, cut to 0 and therefore due at once. The largest 64-bit number is
  // held at Instant::max() where adding it to the clock would overflow.
  const std::vector<Case> cases{
      {"", at(720)},   {"-1", at(720)}, {"1.5", at(720)},    {R"("x")", at(720)},
      {"3600", at(2880)}, {"1", at(0)}, {"18446744073709551615", quorvella_core::db::Instant::max()},
  };
  sign_in();
  auto a = make();
  for (const Case& c : cases) {
    const std::string member = c.expires.empty() ? "" : R"(,"expires_in":)" + c.expires;
    server->script("POST", "/v1/auth/refresh", {Knob::json(200, R"({"access_token":"a","refresh_token":"r")" + member + "}")});
    // Each success raises the generation, so the current one is read again every round and passed
    // on as the one the caller has seen.
    const std::uint64_t seen = a->state().locked()->generation;
    ASSERT_EQ(run(a->refresh(seen)).kind, Renewal::Kind::token) << c.expires;
    EXPECT_EQ(a->state().locked()->refresh_at, c.due) << c.expires;
  }
  // A token of a second's life is due again at once.
  const std::size_t before = server->count("POST", "/v1/auth/refresh");
  (void)run(a->current_token());
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), before);  // the last one lasts
  // The single scripted answer serves both renewals below, since the server repeats the last one
  // it was given.
  server->script("POST", "/v1/auth/refresh", {Knob::json(200, R"({"access_token":"b","refresh_token":"r","expires_in":1})")});
  (void)run(a->refresh(generation(*a)));
  EXPECT_EQ(run(a->current_token()).token, "b");
  // Two more requests: the one asked for by refresh, and the one current_token made because a
  // token of one second was already due.
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), before + 2);
}

TEST_F(AccountRefresh, ManyCallersAtADueTokenShareOneRenewal) {
  sign_in();
  auto a = make();
  std::vector<std::future<std::optional<Renewal>>> waiting;
  // All the calls are started before any is waited for, so they meet at the same missing token.
  for (int i = 0; i < 1020; ++i) waiting.push_back(quorvella_test::start(rt.executor(), a->current_token()));
  std::set<std::string> tokens;
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Renewal::Kind::token);
    tokens.insert(r->token);
  }
  // One token in the set and one request at the server show that the waiting callers took the
  // first one's result and didn't renew again in turn.
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(a->state().locked()->generation, 1u);
}

TEST_F(AccountRefresh, A401EndsTheSignIn) {
  // The reason in the log comes from the answer's "error" member, with "?" in its place when there
  // is none.
  for (const auto& [body, said] : std::vector<std::pair<std::string, std::string>>{
           {R"({"error":"gone"})", "the sign-in ended: gone"}, {"{}", "the sign-in ended: ?"}}) {
    sign_in();
    auto a = make();
    server->script("POST", "/v1/auth/refresh", {Knob::json(401, body)});
    quorvella_test::LogCapture log;
    EXPECT_EQ(run(a->current_token()).kind, Renewal::Kind::ended);
    EXPECT_EQ(log.count(said), 1) << body;
    // The stored session is removed as well, so the next start doesn't try a token the server has
    // refused.
    EXPECT_EQ(secrets->value(key()), std::nullopt);
    EXPECT_EQ(a->view().phase, Phase::ended);
    // Still online, because the server did answer. It is the sign-in that ended, not the
    // connection.
    EXPECT_TRUE(a->view().online);
    // Ended: no more requests.
    const std::size_t sent = server->count("POST", "/v1/auth/refresh");
    EXPECT_EQ(run(a->current_token()).kind, Renewal::Kind::ended);
    EXPECT_EQ(run(a->refresh(0)).kind, Renewal::Kind::ended);
    EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), sent);
  }
}

TEST_F(AccountRefresh, FailuresBackOffAndASuccessResetsTheWait) {
  sign_in();
  auto a = make();
  // A 403 counts as a passing failure, unlike a 401, so the sign-in is kept.
  server->script("POST", "/v1/auth/refresh", {Knob::json(403, "{}")});
  EXPECT_EQ(run(a->current_token()).kind, Renewal::Kind::later);
  {
    // The block ends the guard's life before the next run(), which needs the same lock.
    auto s = a->state().locked();
    EXPECT_EQ(s->phase, Phase::signed_in);
    EXPECT_FALSE(s->online);
    // The first wait is 5 s, and the delay for the following failure has already been doubled to
    // 10.
    EXPECT_EQ(s->next_try, now + seconds(5));
    EXPECT_EQ(s->retry_delay, seconds(10));
  }
  Knob reset;
  reset.reset = Knob::Reset::before_reading;
  // The seven calls below meet a 503, a 429 and then five dropped connections, as the last entry
  // repeats. All of them count alike for the wait.
  server->script("POST", "/v1/auth/refresh", {Knob::json(503, "{}"), Knob::json(429, "{}"), reset});
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    // The test's clock stands still, so next_try is always ahead, and refresh tries all the same.
    EXPECT_EQ(run(a->refresh(0)).kind, Renewal::Kind::later);
    waits.push_back(std::chrono::duration_cast<seconds>(*a->state().locked()->next_try - now).count());
  }
  // The wait doubles each time up to a ceiling of five minutes: after 160 comes 300 and not 320,
  // and there it stays.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40, 80, 160, 300, 300}));
  // An empty script gives the request back to the server's own handling, which renews properly.
  server->script("POST", "/v1/auth/refresh", {});
  EXPECT_EQ(run(a->refresh(0)).kind, Renewal::Kind::token);
  auto s = a->state().locked();
  EXPECT_EQ(s->retry_delay, seconds(5));
  EXPECT_EQ(s->next_try, std::nullopt);
  EXPECT_TRUE(s->online);
}

TEST_F(AccountRefresh, A2xxWithoutBothTokensChangesNothing) {
  sign_in();
  auto a = make();
  // One body lacks the refresh token, one has a number for the access token, one is an array and
  // one is empty.
  for (const char* body : {R"({"access_token":"a"})", R"({"access_token":1,"refresh_token":"r"})", "[]", ""}) {
    server->script("POST", "/v1/auth/refresh", {Knob::json(200, body)});
    EXPECT_EQ(run(a->refresh(0)).kind, Renewal::Kind::later) << body;
    auto s = a->state().locked();
    EXPECT_FALSE(s->online);
    // An unusable success doesn't start the back-off: there is no next_try, and the delay stays at
    // its first value of 5 s.
    EXPECT_EQ(s->next_try, std::nullopt);
    EXPECT_EQ(s->retry_delay, seconds(5));
    EXPECT_EQ(s->generation, 0u);
  }
  // The account wasn't online before its first renewal either, so nothing a view shows has
  // changed.
  EXPECT_EQ(changes, 0);
}

TEST_F(AccountRefresh, ASignInTheKeyringKeepsRefusingIsRevokedAndEnded) {
  sign_in();
  auto a = make();
  // Three refusals use up the attempts to save. The new token is still handed out, and the state
  // remembers that the keyring doesn't hold it.
  secrets->failing_sets = 3;
  ASSERT_EQ(run(a->current_token()).kind, Renewal::Kind::token);  // saved? no: three refusals
  EXPECT_TRUE(a->state().locked()->unpersisted);
  const std::string held = *a->state().locked()->refresh_token;
  secrets->failing_sets = -1;
  // The next renewal tries the save again first. As that fails too, it signs the held token out at
  // the server and ends the sign-in, so no session stays alive there that this side would forget.
  EXPECT_EQ(run(a->refresh(generation(*a))).kind, Renewal::Kind::ended);
  EXPECT_EQ(server->count("POST", "/v1/auth/signout"), 1u);
  EXPECT_EQ(server->requests().back().body, fmt::format(R"({{"refresh_token":"{}"}})", held));
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(a->view().phase, Phase::ended);
  // The count is still one, so the second call ended the sign-in without asking for another pair.
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
}

TEST_F(AccountRefresh, TheAnswersUserNameReplacesTheStoredOne) {
  sign_in("Ada");
  auto a = make();
  // The second answer has an empty user object, which must not wipe the name and picture the first
  // one brought.
  server->script("POST", "/v1/auth/refresh",
                 {Knob::json(200, R"({"access_token":"a","refresh_token":"r","user":{"name":"Ada L","picture":"https://p/1"}})"),
                  Knob::json(200, R"({"access_token":"b","refresh_token":"r2","user":{}})")});
  (void)run(a->refresh(0));
  EXPECT_EQ(a->state().locked()->user->name, "Ada L");
  EXPECT_EQ(a->state().locked()->user->picture_url, "https://p/1");
  EXPECT_EQ(changes, 1);  // online and the name, in one step
  (void)run(a->refresh(1));
  EXPECT_EQ(a->state().locked()->user->name, "Ada L");
  EXPECT_EQ(stored_token(), "r2");
}

TEST_F(AccountRefresh, ANewAccountRenewsWithTheRotatedTokenAndTheOldOneIsAReuse) {
  const std::string first = sign_in();
  // The account made here is gone after this line, so the next one can know the rotated token from
  // the keyring alone.
  ASSERT_EQ(run(make()->current_token()).kind, Renewal::Kind::token);
  auto again = make();
  EXPECT_EQ(again->state().locked()->refresh_token, stored_token());
  EXPECT_EQ(run(again->current_token()).kind, Renewal::Kind::token);

  // Someone holding the first token: the server ends the whole session.
  secrets->put(key(), account::stored_text(account::Stored{first, ada()}));
  quorvella_test::LogCapture log;
  EXPECT_EQ(run(make()->current_token()).kind, Renewal::Kind::ended);
  EXPECT_EQ(log.count("the sign-in ended: reused"), 1);
  // This account held the newest token and did nothing wrong, yet its renewal fails as well,
  // because the reuse ended the session for everyone.
  EXPECT_EQ(run(again->refresh(generation(*again))).kind, Renewal::Kind::ended);
}

TEST_F(AccountRefresh, SignedOutAndTheServersChecks) {
  auto a = make();
  // Nothing is stored yet, which is told apart from a sign-in that has ended.
  EXPECT_EQ(run(a->current_token()).kind, Renewal::Kind::not_signed_in);
  EXPECT_EQ(run(a->refresh(0)).kind, Renewal::Kind::not_signed_in);
  EXPECT_EQ(server->count("POST", "/v1/auth/"), 0u);
  // The server refuses a session request carrying the API's headers or a token.
  sign_in();
  auto b = make();
  // The same call with a bearer token is a 400, so a session request has to be sent without one.
  EXPECT_EQ(run(b->call("/v1/auth/refresh", json::object{{"device_id", ""}, {"refresh_token", "x"}}, std::string("t"))).status,
            400);
  // Signing out a token the server doesn't know still succeeds, so repeating a sign-out does no
  // harm.
  EXPECT_EQ(run(b->call("/v1/auth/signout", json::object{{"refresh_token", "unknown"}}, std::nullopt)).kind,
            account::Call::Kind::ok);
}

}  // namespace

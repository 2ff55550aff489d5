// Signing out and the account task against the local server: the local sign-out is whole before
// anything is sent, revocations are kept until the service answers them (also one the keyring
// refused, held in memory), and what each tick does by phase.

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace folders = quorvella_core::account::folders;
namespace json = quorvella_base::json;
using account::Phase;
using quorvella_server::Knob;
using quorvella_test::AccountTest;
using quorvella_test::unanswered;
using std::chrono::seconds;

class SignOut : public AccountTest {
 protected:
  std::string revoke_key() const { return config.revoke_key("ada@example.com"); }
  std::string session_key() const { return config.session_key("ada@example.com"); }
  std::size_t signouts() const { return server->count("POST", "/v1/auth/signout"); }
  // The refresh tokens the sign-out requests carried, in order.
  std::vector<std::string> revoked() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests())
      if (r.path == "/v1/auth/signout")
        out.emplace_back(json::parse_strict(r.body).value().at("refresh_token").as_string());
    return out;
  }
};

TEST_F(SignOut, SignsOutHereAndRevokesTheSession) {
  const std::string token = sign_in();
  auto a = make();
  ASSERT_EQ(server->live_sessions(), 1u);
  a->set([](account::State& s) { s.refused = "x@example.com"; });
  run_void(a->sign_out());
  const account::AccountView v = a->view();
  EXPECT_EQ(v.phase, Phase::signed_out);
  EXPECT_EQ(v.user, std::nullopt);
  EXPECT_EQ(v.refused, std::nullopt);
  EXPECT_EQ(revoked(), std::vector<std::string>{token});
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_FALSE(secrets->value(session_key()));
  EXPECT_FALSE(secrets->value(revoke_key()));  // answered, so deleted
  const folders::Registry r = folders::Registry::load(dir.path());
  EXPECT_FALSE(r.active.contains(config.env));
  EXPECT_TRUE(r.profiles.contains("ada@example.com"));
  // A second sign-out finds nothing to revoke.
  run_void(a->sign_out());
  EXPECT_EQ(signouts(), 1u);
}

TEST_F(SignOut, TheServicesAnswersDecideWhetherTheEntryStays) {
  struct Case {
    Knob knob;
    bool kept;
  };
  const std::vector<Case> cases{
      {Knob::json(400, "{}"), false}, {Knob::json(401, "{}"), false},  {Knob::json(404, "{}"), false},
      {Knob::json(429, "{}"), true},  {Knob::json(503, "{}"), true},   {unanswered(), true},
  };
  for (const Case& c : cases) {
    sign_in();
    auto a = make();
    server->script("POST", "/v1/auth/signout", {c.knob});
    run_void(a->sign_out());
    EXPECT_EQ(secrets->value(revoke_key()).has_value(), c.kept) << c.knob.status;
    EXPECT_EQ(a->view().phase, Phase::signed_out) << c.knob.status;
    server->script("POST", "/v1/auth/signout", {});
    // The next pass delivers what stayed, and the service's 200 ends it.
    run_void(a->send_pending_sign_outs());
    EXPECT_FALSE(secrets->value(revoke_key())) << c.knob.status;
  }
}

TEST_F(SignOut, AnEntryOfAnAddressTheRegistryDoesntKnowIsNeverLookedAt) {
  secrets->put(config.revoke_key("stranger@example.com"), "t-stranger");
  activate("ada@example.com", ada());
  secrets->put(revoke_key(), "t-ada");
  auto a = make();
  run_void(a->send_pending_sign_outs());
  EXPECT_EQ(revoked(), std::vector<std::string>{"t-ada"});
  EXPECT_TRUE(secrets->value(config.revoke_key("stranger@example.com")));
}

TEST_F(SignOut, TheOlderNameOfTheProductionServerIsTriedToo) {
  // The production address in "staging": its revocations have an older name. It can't be reached
  // from here, so the entry is read, sent, and kept.
  config = account::CloudConfig::from_env(
      "9.8.7", account::BuiltIn{std::string(account::production_base()), "https://sign.in/authorize", "client", {}});
  activate("ada@example.com", ada());
  auto legacy = config.legacy_keys("ada@example.com");
  ASSERT_TRUE(legacy);
  secrets->put(legacy->second, "t-old");
  auto a = make();
  const int before = secrets->gets.load();
  run_void(a->send_pending_sign_outs());
  EXPECT_EQ(secrets->gets.load() - before, 2);  // the current name, then the older one
  EXPECT_EQ(secrets->value(legacy->second), "t-old");
}

TEST_F(SignOut, ARevocationTheKeyringRefusesIsSentFromMemoryUntilAnswered) {
  const std::string token = sign_in();
  auto a = make();
  server->script("POST", "/v1/auth/signout", {Knob::json(503, "{}")});
  secrets->failing_sets = 1;
  run_void(a->sign_out());
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  EXPECT_FALSE(secrets->value(revoke_key()));
  EXPECT_FALSE(secrets->value(session_key()));
  EXPECT_EQ(revoked(), std::vector<std::string>{token});
  EXPECT_EQ(server->live_sessions(), 1u);
  run_void(a->send_pending_sign_outs());  // still 503
  server->script("POST", "/v1/auth/signout", {});
  run_void(a->send_pending_sign_outs());
  EXPECT_EQ(revoked(), (std::vector<std::string>{token, token, token}));
  EXPECT_EQ(server->live_sessions(), 0u);
  run_void(a->send_pending_sign_outs());
  EXPECT_EQ(signouts(), 3u);
}

TEST_F(SignOut, OfflineTheEntryStaysAndTheFirstOnlineTickDeliversIt) {
  const std::string token = sign_in();
  auto a = make();
  server->script("POST", "/v1/auth/signout", {unanswered()});
  run_void(a->sign_out());
  EXPECT_EQ(secrets->value(revoke_key()), token);
  server->script("POST", "/v1/auth/signout", {});
  // Offline, the signed-out tick probes; the probe's answer makes it online and the entry goes.
  a->set([](account::State& s) { s.online = false; });
  run_void(a->tick(false));
  EXPECT_TRUE(a->view().online);
  EXPECT_FALSE(secrets->value(revoke_key()));
  EXPECT_EQ(server->live_sessions(), 0u);
}

using AccountTick = SignOut;

TEST_F(AccountTick, TheFirstTickRenewsFetchesThePhotoAndDelivers) {
  sign_in();
  secrets->put(config.revoke_key("ada@example.com"), "t-earlier");
  auto a = make();
  run_void(a->tick(true));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server->count("GET", "/pictures/"), 1u);
  EXPECT_TRUE(a->photo());
  EXPECT_EQ(revoked(), std::vector<std::string>{"t-earlier"});
  // A fresh token: the next tick only delivers (nothing is left).
  run_void(a->tick(false));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server->count("GET", "/pictures/"), 1u);
  EXPECT_EQ(server->count("GET", "/v1/version"), 0u);
}

TEST_F(AccountTick, AFailedFirstRenewalFetchesNoPhotoAndWaitsForNextTry) {
  sign_in();
  auto a = make();
  server->script("POST", "/v1/auth/refresh", {Knob::json(503, "{}")});
  run_void(a->tick(true));
  EXPECT_EQ(server->count("GET", "/pictures/"), 0u);
  EXPECT_FALSE(a->view().online);
  // Before `next_try` no tick renews; at it one does.
  run_void(a->tick(false));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  now += seconds(5);
  server->script("POST", "/v1/auth/refresh", {});
  run_void(a->tick(false));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 2u);
  EXPECT_EQ(server->count("GET", "/pictures/"), 0u);
  EXPECT_TRUE(a->view().online);
}

TEST_F(AccountTick, ByPhase) {
  auto a = make();
  // Signed out: the first tick probes, later ones only while offline.
  run_void(a->tick(true));
  EXPECT_EQ(server->count("GET", "/v1/version"), 1u);
  run_void(a->tick(false));
  EXPECT_EQ(server->count("GET", "/v1/version"), 1u);
  // Waiting for the browser: no probe, no renewal, but deliveries while online.
  activate("ada@example.com", ada());
  secrets->put(revoke_key(), "t-ada");
  a->set([](account::State& s) {
    s.phase = Phase::waiting;
    s.online = false;
  });
  run_void(a->tick(true));
  EXPECT_EQ(server->count("GET", "/v1/version"), 1u);
  EXPECT_EQ(signouts(), 0u);
  a->set([](account::State& s) { s.online = true; });
  run_void(a->tick(false));
  EXPECT_EQ(signouts(), 1u);
  // Ended and offline: probed.
  a->set([](account::State& s) {
    s.phase = Phase::ended;
    s.online = false;
  });
  run_void(a->tick(false));
  EXPECT_EQ(server->count("GET", "/v1/version"), 2u);
}

TEST_F(AccountTick, ASignInTheKeyringRefusedIsSavedByTheNextTick) {
  sign_in();
  auto a = make();
  secrets->failing_sets = 3;
  (void)run(a->current_token());
  EXPECT_TRUE(a->state().locked()->unpersisted);
  run_void(a->tick(false));
  EXPECT_FALSE(a->state().locked()->unpersisted);
  auto stored = json::parse_strict(secrets->value(session_key()).value()).value();
  EXPECT_EQ(std::string(stored.at("refresh_token").as_string()), a->state().locked()->refresh_token.value());
}

TEST_F(AccountTick, TheTaskEndsWhenTheAccountIsGone) {
  config.tick = seconds(0);
  auto a = make();
  std::weak_ptr<account::Account> weak = a;
  auto task = account::Account::background(a);
  a.reset();
  EXPECT_TRUE(weak.expired());  // the task holds none between ticks, nor before the first
  run_void(std::move(task));
  EXPECT_EQ(server->count("GET", "/v1/version"), 0u);
}

}  // namespace

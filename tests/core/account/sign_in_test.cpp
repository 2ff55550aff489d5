// Completing a sign-in and the password sign-in, against the local server's account service: the
// answers that sign nothing in and what they leave written, the account's own folder, and the
// service's answers to a password.

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/authors/authors.hpp"
#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace folders = quorvella_core::account::folders;
namespace json = quorvella_base::json;
using account::Phase;
using quorvella_server::Knob;
using quorvella_test::AccountTest;
using quorvella_test::unanswered;
using quorvella_test::LogCapture;
using std::chrono::seconds;

// Most tests hand `signed_in` a finished answer and so skip the browser; the others go through the
// password route. Both reach the same steps after that.
class SignIn : public AccountTest {
 protected:
  // A session of the server as its sign-in routes answer it.
  std::string answer_for(const std::string& user, const std::string& email, const std::string& extra = "") {
    // The refresh token belongs to a real session of the server, while the access token is made
    // from the user id: "u1" gives "at-u1".
    const std::string token = server->session_for(user, email, std::nullopt);
    // Doubled braces are literal ones. `extra` goes in after the user object, so it must start
    // with a comma.
    return fmt::format(R"({{"access_token":"at-{0}","refresh_token":"{1}","user":{{"id":"{0}","email":"{2}","picture":"{3}"}}{4}}})",
                       user, token, email, server->picture_url(user), extra);
  }
  // Ends in one of three ways: an error sentence, an empty value when the service refused the
  // address (the view's `refused` then names it), or a flag, false when the account is signed in
  // here.
  account::Account::Ending password(account::Account& a, const std::string& email, const std::string& pass) {
    return run(a.sign_in_password(email, pass));
  }
  json::value parsed(const std::string& text) { return json::parse_strict(text).value(); }
};

TEST_F(SignIn, AnswersThatSignNothingInWriteNothing) {
  auto a = make();
  // Each is valid JSON, so it is `signed_in` that turns it down: for missing tokens, a missing or
  // null user, an empty id, a number in place of a string, or an array at the top.
  for (const std::string answer : {
           R"({})",
           R"({"access_token":"a","refresh_token":"r"})",
           R"({"access_token":"a","refresh_token":"r","user":null})",
           R"({"access_token":"a","refresh_token":"r","user":{"id":"","email":"ada@example.com"}})",
           R"({"access_token":"a","refresh_token":"r","user":{"id":"u1","email":5}})",
           R"({"access_token":1,"refresh_token":"r","user":{"id":"u1","email":"ada@example.com"}})",
           R"([1])",
       }) {
    auto done = run(a->signed_in(parsed(answer), "google"));
    ASSERT_FALSE(done) << answer;
    EXPECT_EQ(done.error(), "Something went wrong. Try again.") << answer;
  }
  // Counted over all the answers: the keyring wasn't written even once, so the checks come before
  // the first write.
  EXPECT_EQ(secrets->sets.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts.json"));
  EXPECT_EQ(a->view().phase, Phase::signed_out);
}

TEST_F(SignIn, AKeyringRefusalChangesNeitherTheRegistryNorTheState) {
  auto a = make();
  // The keyring is written first. When that fails, neither the registry nor the state may be
  // touched, or the program would show a sign-in it can't find again after a restart.
  secrets->failing_sets = 1;
  LogCapture log;
  auto done = run(a->signed_in(parsed(answer_for("u1", "ada@example.com")), "google"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The keyring didn't let Quorvella keep your sign-in. Allow it, then try again.");
  // The keyring's own reason goes to the log; the person gets the sentence above.
  EXPECT_EQ(log.count("the keyring refused the sign-in: the keyring refused"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts.json"));
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  // Nobody was told of a change, as there was none.
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(SignIn, ARegistryThatCantBeSavedKeepsTheKeyringEntry) {
  auto a = make();
  // A folder at that path makes the save fail after the keyring has taken the session, which is
  // the step between the two writes.
  std::filesystem::create_directories(dir / "accounts.json");  // a folder where the file goes
  auto done = run(a->signed_in(parsed(answer_for("u1", "ada@example.com")), "google"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Couldn't save your sign-in on this computer (")) << done.error();
  // The entry written before the failure stays, but without the registry the account isn't signed
  // in.
  EXPECT_TRUE(secrets->value(config.session_key("ada@example.com")));
  EXPECT_EQ(a->view().phase, Phase::signed_out);
}

TEST_F(SignIn, HereTheFolderBecomesTheAccountsAndThePhotoIsFetched) {
  // A real database, because signing in also writes the user's id into the folder's settings.
  auto db = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(db);
  auto a = make(db.value());
  auto done = run(a->signed_in(parsed(answer_for("u1", "Ada@Example.com")), "google"));
  ASSERT_TRUE(done) << done.error();
  // False: the open folder is now this account's, and no restart is needed.
  EXPECT_FALSE(done.value());
  {
    // The inner scope lets go of the locked state before the account is asked anything more.
    auto s = a->state().locked();
    EXPECT_EQ(s->phase, Phase::signed_in);
    EXPECT_TRUE(s->online);
    EXPECT_EQ(s->access_token, "at-u1");
    // Renewal is due 180 s before the 900 s are over. The fixture's own clock makes the sum exact.
    EXPECT_EQ(s->refresh_at, now + seconds(720));  // no lifetime: 900 s
    EXPECT_EQ(s->generation, 1u);
    ASSERT_TRUE(s->user);
    EXPECT_EQ(s->user->email, "ada@example.com");
  }
  EXPECT_TRUE(secrets->value(config.session_key("ada@example.com")));
  const folders::Registry r = folders::Registry::load(dir.path());
  EXPECT_EQ(r.active.at(config.env), "ada@example.com");
  EXPECT_EQ(r.last, "ada@example.com");
  // The first account takes over the folder that was open while signed out, the one with the empty
  // name.
  EXPECT_EQ(r.folders.at("ada@example.com"), "");
  // The folder itself records whose it is, apart from the registry.
  EXPECT_EQ(db.value().read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            "u1");
  EXPECT_TRUE(a->photo());
  ASSERT_TRUE(a->view().user);
  EXPECT_TRUE(a->view().user->photo);
  // The second argument of `signed_in` is kept as the way the person signed in.
  EXPECT_EQ(a->view().user->sign_in, "google");
}

TEST_F(SignIn, AnotherAccountIsNeverMixedIntoTheFolder) {
  auto db = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(db);
  auto a = make(db.value());
  ASSERT_TRUE(run(a->signed_in(parsed(answer_for("u1", "ada@example.com")), "google")));
  // Signing out doesn't free the folder: it remains Ada's, which is why Bob is sent elsewhere
  // below.
  run_void(a->sign_out());
  auto dump = [&] {
    // Puts all settings into one string, ordered by key, so that a single comparison shows any row
    // added, changed or removed.
    return db.value().read()->query_value<std::string>(
        "SELECT group_concat(key || '=' || value, ';') FROM (SELECT key, value FROM settings ORDER BY key)").value();
  };
  const std::string before = dump();

  auto done = run(a->signed_in(parsed(answer_for("u2", "bob@example.com")), "google"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done.value());  // start again on Bob's own folder
  const folders::Registry r = folders::Registry::load(dir.path());
  const std::string bobs = "accounts/" + folders::folder_id("bob@example.com");
  EXPECT_EQ(r.folders.at("bob@example.com"), bobs);
  EXPECT_EQ(r.active.at(config.env), "bob@example.com");
  // Only the environment's active account moves to Bob; `last` still names Ada.
  EXPECT_EQ(r.last, "ada@example.com");
  // This account object has Ada's folder open, so it stays signed out. Bob's session waits in the
  // keyring and the registry for the start in his own folder.
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  EXPECT_EQ(dump(), before);
  // The program started again there finds the sign-in.
  auto there = account::Account::make(rt, config, secrets, dir.path(), bobs, std::nullopt, {});
  EXPECT_EQ(there->view().phase, Phase::signed_in);
  EXPECT_EQ(there->view().user->email, "bob@example.com");
}

TEST_F(SignIn, ThePasswordServiceAnswers) {
  struct Case {
    Knob knob;
    std::optional<std::string> sentence;  // none: success without a flag
    std::optional<std::string> refused;
  };
  // A 403 counts as a refused address only with "account_disabled" or "not_allowed". The address
  // shown is the answer's if it is a string, otherwise the one typed, in its own case. A 403 with
  // another error or with no JSON gets the general sentence, like 404 and 500.
  const std::vector<Case> cases{
      {Knob::json(401, R"({"error":"unauthorized"})"), "That email or password isn't right.", std::nullopt},
      {Knob::json(403, R"({"error":"account_disabled","email":"other@example.com"})"), std::nullopt,
       "other@example.com"},
      {Knob::json(403, R"({"error":"not_allowed"})"), std::nullopt, "Ada@Example.com"},
      {Knob::json(403, R"({"error":"not_allowed","email":5})"), std::nullopt, "Ada@Example.com"},
      {Knob::json(403, R"({"error":"blocked"})"), "Couldn't sign in. Try again.", std::nullopt},
      {Knob::json(403, "not json"), "Couldn't sign in. Try again.", std::nullopt},
      {Knob::json(429, "{}"), "Too many tries. Try again in a few minutes.", std::nullopt},
      {Knob::json(404, "{}"), "Couldn't sign in. Try again.", std::nullopt},
      {Knob::json(500, "{}"), "Couldn't sign in. Try again.", std::nullopt},
  };
  auto a = make();
  for (const Case& c : cases) {
    // Set before each case so that both must change: an old refusal has to go even when the new
    // answer is an error sentence, and any answer, also a 500, proves that the service can be
    // reached.
    a->set([](account::State& s) {
      s.refused = "earlier@example.com";
      s.online = false;
    });
    server->script("POST", "/v1/auth/password", {c.knob});
    auto done = password(*a, "Ada@Example.com", "pw");
    const std::string label = fmt::format("{} {}", c.knob.status, c.knob.body);
    if (c.sentence) {
      ASSERT_FALSE(done) << label;
      EXPECT_EQ(done.error(), *c.sentence) << label;
    } else {
      ASSERT_TRUE(done) << label;
      // Neither a failure nor a sign-in: the refusal is told through the view.
      EXPECT_EQ(done.value(), std::nullopt) << label;
    }
    EXPECT_EQ(a->view().refused, c.refused) << label;
    EXPECT_TRUE(a->view().online) << label;
    EXPECT_EQ(a->view().phase, Phase::signed_out) << label;
  }
}

TEST_F(SignIn, ThePasswordRequestCarriesTheThreeMembersAsTyped) {
  // The address is new to the server, which would otherwise refuse it.
  server->allow_sign_up(true);
  auto a = make();
  // The leading space, the capitals, the quote and the accented letter must all arrive unchanged;
  // nothing is trimmed or lower-cased on the way.
  auto done = password(*a, " Ada@Example.com", "p\"w é");
  ASSERT_TRUE(done) << done.error();
  const auto sent = server->requests();
  auto it = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/v1/auth/password"; });
  ASSERT_NE(it, sent.end());
  auto body = json::parse_strict(it->body).value().as_object();
  ASSERT_EQ(body.size(), 3u);
  // The members keep the order in which they were sent, and "device" is the first.
  EXPECT_EQ(body.begin()->key(), "device");
  EXPECT_EQ(body.at("email").as_string(), " Ada@Example.com");
  EXPECT_EQ(body.at("password").as_string(), "p\"w é");
  // Nobody is signed in yet, so the request carries no token.
  EXPECT_EQ(it->header("authorization"), std::nullopt);
}

TEST_F(SignIn, AnUnreachableServiceIsProbedThenSaidSo) {
  server->script("POST", "/v1/auth/password", {unanswered()});
  // No answer to the password request leads to one probe of the version route. That stays
  // unanswered too, and only so does the account go offline.
  server->script("GET", "/v1/version", {unanswered()});
  auto a = make();
  // Starts online, so that the false below is a result and not the starting value.
  a->set([](account::State& s) { s.online = true; });
  auto done = password(*a, "ada@example.com", "pw");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Couldn't sign in. Try again.");
  EXPECT_EQ(server->count("GET", "/v1/version"), 1u);
  EXPECT_FALSE(a->view().online);
}

TEST_F(SignIn, ANewAddressBecomesAUserAndTheSamePairSignsInAfterARestart) {
  // Declared outside the server, so its users outlast the restart further down.
  quorvella_test::TempDir kept;
  serve_in(kept.path());
  // The account's configuration points at this port, so the second server has to listen on the
  // same one.
  const std::uint16_t port = server->port();

  auto a = make();
  auto first = password(*a, "New@Example.com", "correct horse");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), false);
  EXPECT_EQ(a->view().phase, Phase::signed_in);
  // How the person signed in is kept with the sign-in, so a restart still says so.
  EXPECT_EQ(a->view().user->sign_in, "password");
  // A second account object on the same folder and keyring stands in for the restarted program.
  EXPECT_EQ(make()->view().user->sign_in, "password");
  run_void(a->sign_out());

  // The old server must be gone before the new one can take its port and folder.
  server.reset();
  quorvella_server::Options options;
  options.folder = kept.path();
  options.port = port;
  server = quorvella_server::Server::start(options).value();
  // Lower-case now, with capitals before: the server finds the same user.
  auto again = password(*a, "new@example.com", "correct horse");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(a->view().user->email, "new@example.com");
  // Signed out first, so the failed try below can't be hidden by a session that still stands.
  run_void(a->sign_out());

  auto wrong = password(*a, "new@example.com", "correct horse!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "That email or password isn't right.");
  // Nothing of the password is kept in the clear.
  std::ifstream in(kept.path() / "users.json");
  const std::string users((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding the address shows that the file was really read; without this the missing password
  // would prove nothing.
  EXPECT_NE(users.find("new@example.com"), std::string::npos);
  EXPECT_EQ(users.find("correct horse"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(kept.path() / "users.json").permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

TEST_F(SignIn, ANewAddressSignsItsNotesWithTheNameItsMenuShows) {
  quorvella_test::TempDir kept;
  // A server with a folder takes new addresses by itself, unlike the one in memory in the next
  // test.
  serve_in(kept.path());
  auto db = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(db);
  auto a = make(db.value());
  auto done = password(*a, "Ana@Example.com", "pw");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(a->view().user->name, "ana");
  // Reads the name from the folder's database, not from the account, so both places must have been
  // given the same one.
  auto signer = quorvella_core::authors::name(*db.value().read(), std::nullopt);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer.value(), "ana");
}

TEST_F(SignIn, AnInMemoryServerRefusesNewAddressesUnlessTold) {
  auto a = make();
  auto refused = password(*a, "ada@example.com", "pw");
  ASSERT_FALSE(refused);
  // An unknown address gets the same sentence as a wrong password.
  EXPECT_EQ(refused.error(), "That email or password isn't right.");
  ASSERT_TRUE(server->add_user("ada@example.com", "pw", "Ada"));
  auto done = password(*a, "ada@example.com", "pw");
  ASSERT_TRUE(done) << done.error();
  // The name given to `add_user` is used as it is; one made from the address would be "ada".
  EXPECT_EQ(a->view().user->name, "Ada");
}

}  // namespace

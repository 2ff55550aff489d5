// The account object: how it reads the saved sign-in at start, the view the page is shown, the
// one step that tells the page, saving and ending a sign-in, the device record, and taking over
// the folder it runs on.

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/account/folders/owner.hpp"
#include "core/open/open.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace folders = quorvella_core::account::folders;
namespace json = quorvella_base::json;
namespace fs = std::filesystem;
using account::Phase;
using quorvella_test::AccountTest;
using quorvella_test::LogCapture;

// Creates the parent folders first, since opening a stream doesn't; the unnamed stream is closed,
// and the bytes written, at the end of the statement.
void touch(const fs::path& file, const std::string& bytes = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << bytes;
}

using AccountOpen = AccountTest;

// With no active address there is no name to look a secret up by, and a start on its own tells the
// page nothing.
TEST_F(AccountOpen, WithoutARegistryNobodyIsSignedInAndTheKeyringIsNotAsked) {
  auto a = make();
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  EXPECT_EQ(a->view().user, std::nullopt);
  EXPECT_EQ(secrets->gets, 0);
  EXPECT_EQ(changes, 0);
}

// The address is active but the store has no secret for it: the sign-in has ended, and the
// registry's profile still says whose it was.
TEST_F(AccountOpen, AnActiveAddressWithoutAnEntryHasEndedWithTheRegistrysProfile) {
  activate("ada@example.com", ada());
  auto a = make();
  const account::AccountView v = a->view();
  EXPECT_EQ(v.phase, Phase::ended);
  ASSERT_TRUE(v.user);
  EXPECT_EQ(v.user->email, "ada@example.com");
  EXPECT_EQ(v.user->photo, std::nullopt);
  // A picture file shows from then on, at the version of this run.
  touch(a->photo_file("ada@example.com"));
  // No call told the account of the new file, so the view looks for it by itself. The version
  // stays 0.
  EXPECT_EQ(a->view().user->photo, "quorvella://localhost/account/photo?v=0");
  // The capital letters lead to the same file: case doesn't count in an address's file name.
  EXPECT_EQ(a->photo(), a->photo_file("ADA@example.com"));
  EXPECT_EQ(a->photo_file("ada@example.com"), dir / "photos" / (folders::folder_id("ada@example.com") + ".img"));
}

TEST_F(AccountOpen, ASavedSignInIsSignedInWithoutAnAccessToken) {
  const std::string token = sign_in();
  auto a = make();
  auto s = a->state().locked();
  EXPECT_EQ(s->phase, Phase::signed_in);
  EXPECT_EQ(s->refresh_token, token);
  EXPECT_EQ(s->user->name, "Ada");
  EXPECT_EQ(s->access_token, std::nullopt);
  EXPECT_EQ(server->count("POST", "/v1/auth/"), 0u);
}

TEST_F(AccountOpen, TheOlderEntryIsMovedOrKeptWhenTheKeyringRefuses) {
  // `legacy_keys` returns an optional and is dereferenced at once, so this config has to be one
  // with older names; it's built on the production address.
  config = account::CloudConfig::from_env("1", account::BuiltIn{std::string(account::production_base()), "a", "c", {}});
  const auto [old_session, old_revoke] = *config.legacy_keys("ada@example.com");
  const std::string saved = account::stored_text(account::Stored{"rt-old", ada()});
  activate("ada@example.com");
  secrets->put(old_session, saved);
  {
    // Refused: signed in all the same, the old entry stays for the next start.
    LogCapture log;
    // One refusal is enough: a second try in the same start would have gone through and left the
    // new key filled.
    secrets->failing_sets = 1;
    auto a = make();
    EXPECT_EQ(a->view().phase, Phase::signed_in);
    EXPECT_EQ(secrets->value(old_session), saved);
    EXPECT_EQ(secrets->value(config.session_key("ada@example.com")), std::nullopt);
    EXPECT_EQ(log.count("the keyring didn't take the renamed sign-in (the keyring refused): kept under the old name"), 1);
  }
  // The refusal is used up, so this start writes the new key. The old entry goes only once the new
  // one is taken, so a refusal in between doesn't lose the refresh token.
  auto a = make();
  EXPECT_EQ(a->view().phase, Phase::signed_in);
  EXPECT_EQ(secrets->value(config.session_key("ada@example.com")), saved);
  EXPECT_EQ(secrets->value(old_session), std::nullopt);
}

TEST_F(AccountOpen, AKeyringErrorOrAnUnreadableEntryIsSignedOutWithOneWarningAndKeepsTheEntry) {
  activate("ada@example.com", ada());
  const std::string key = config.session_key("ada@example.com");
  {
    LogCapture log;
    // A failed read isn't a missing entry: missing means ended, with the user still shown, while
    // an error says nothing about the entry and gives signed out.
    secrets->failing_gets = 1;
    EXPECT_EQ(make()->view().phase, Phase::signed_out);
    EXPECT_EQ(log.count("the keyring didn't give the sign-in (the keyring is locked): signed out"), 1);
  }
  struct Case {
    std::string entry;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"refresh_token":"rt"})", "missing field `profile`"},
      {R"({"refresh_token":"rt","profile":{"user_id":"u1","email":"a@b"},"refresh_token":"x"})", ""},
      {R"({"refresh_token":7,"profile":{"user_id":"u1","email":"a@b"}})", ""},
      {R"({"refresh_token":"rt","profile":{"user_id":"u1","email":"a@b"}} x)", ""},
      // What the reader would quote of the entry stays out of the log.
      {R"({"refresh_token":"rt","profile":"rt-SECRET"})", "invalid type: string …"},
      {R"({"rt-SECRET":1,"rt-SECRET":2,"refresh_token":"rt","profile":{"user_id":"u1","email":"a@b"}})", "duplicate key …"},
      {R"({"refresh_token":"rt","profile":{"user_id":"u1","email":"a@b","name":true}})", "invalid type: boolean …"},
  };
  // An empty `error` checks the opening of the warning alone. For a profile of "rt-SECRET" the
  // reader's message would quote the string after `invalid type: string`; the log stops there with
  // `…`.
  for (const Case& c : cases) {
    LogCapture log;
    secrets->put(key, c.entry);
    EXPECT_EQ(make()->view().phase, Phase::signed_out) << c.entry;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.entry;
    EXPECT_TRUE(lines[0].find("the saved sign-in is unreadable (" + c.error) != std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("true"), std::string::npos) << lines[0];
    EXPECT_EQ(secrets->value(key), c.entry);
  }
  // Other members and any order are fine.
  secrets->put(key, R"({"extra":1,"profile":{"user_id":"u1","email":"a@b"},"refresh_token":"rt"})");
  EXPECT_EQ(make()->view().phase, Phase::signed_in);
}

using AccountShown = AccountTest;

TEST_F(AccountShown, NamesAndInitials) {
  struct Case {
    std::string email;
    std::optional<std::string> name;
    std::string shown;
    std::string initial;
  };
  // A name of blanks, an empty one or none falls back to the part before the `@`, or to the whole
  // address if it has no `@`. Other names are shown untrimmed, so ` ßen ` has a space as its
  // initial. The initial is the first character in full upper case, and `ß` becomes the two
  // letters `SS`.
  const std::vector<Case> cases{
      {"ada@example.com", "ann", "ann", "A"},
      {"ada@example.com", "  ", "ada", "A"},
      {"ada@example.com", std::nullopt, "ada", "A"},
      {"no-at-sign", "", "no-at-sign", "N"},
      {"x@y", " ßen ", " ßen ", " "},
      {"x@y", "ßen", "ßen", "SS"},
      {"x@y", "élan", "élan", "É"},
      {"@y", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    activate(c.email, folders::Profile{"u1", c.email, c.name, std::nullopt, std::nullopt});
    const account::AccountView v = make()->view();
    ASSERT_TRUE(v.user);
    EXPECT_EQ(v.user->name, c.shown) << c.email;
    EXPECT_EQ(v.user->initial, c.initial) << c.email;
  }
}

TEST_F(AccountShown, ItsJson) {
  config.privacy = "https://example.com/privacy";
  activate("ada@example.com", ada());
  auto a = make();
  EXPECT_EQ(json::write(account::to_json(a->view())),
            R"({"phase":"ended","online":false,"refused":null,"user":{"email":"ada@example.com","name":"Ada",)"
            R"("initial":"A","photo":null,"sign_in":null},"privacy":true,"terms":false})");
  // accounts.json is the registry's file: without it a new start finds no active address and the
  // user is null. `privacy` stays true, as it comes from the config and not from the sign-in.
  ASSERT_TRUE(fs::remove(dir / "accounts.json"));
  EXPECT_EQ(json::write(account::to_json(make()->view())),
            R"({"phase":"signed_out","online":false,"refused":null,"user":null,"privacy":true,"terms":false})");
}

TEST_F(AccountShown, ThePageHearsOnlyOfChangesItSees) {
  auto a = make();
  server->script("GET", "/v1/version", {quorvella_server::Knob::empty(204), quorvella_server::Knob::json(404, "{}")});
  // Online starts as false. The 204 turns it true (1 change), the 404 turns it false (2), and the
  // third probe finds it false already, so nothing is told.
  EXPECT_TRUE(run(a->probe()));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(run(a->probe()));
  EXPECT_FALSE(run(a->probe()));
  EXPECT_EQ(changes, 2);
  // Fields the view doesn't show never reach the page.
  a->set([](account::State& s) {
    s.generation = 9;
    s.retry_delay = std::chrono::seconds(80);
    s.access_token = "t";
  });
  EXPECT_EQ(changes, 2);
}

using AccountSaving = AccountTest;

// True means there is nothing left to save, not that something was written: a refresh token
// without a user makes no entry.
TEST_F(AccountSaving, WithoutAProfileNothingIsWritten) {
  auto a = make();
  a->state().locked()->refresh_token = "rt";
  EXPECT_TRUE(a->persist());
  EXPECT_EQ(secrets->sets, 0);
}

TEST_F(AccountSaving, ThreeRefusalsLeaveItUnsavedAndThePageUntold) {
  sign_in();
  auto a = make();
  LogCapture log;
  // Three refusals use up the three tries of one `persist`; a fourth would have gone through and
  // returned true. The flag `unpersisted` remembers that the save is still owed.
  secrets->failing_sets = 3;
  EXPECT_FALSE(a->persist());
  EXPECT_EQ(log.count("the keyring refused the renewed sign-in: the keyring refused"), 3);
  EXPECT_TRUE(a->state().locked()->unpersisted);
  EXPECT_EQ(changes, 0);
  // Two refusals, then a save: saved.
  secrets->failing_sets = 2;
  a->state().locked()->refresh_token = "rt-2";
  EXPECT_TRUE(a->persist());
  EXPECT_FALSE(a->state().locked()->unpersisted);
  auto read = json::parse_strict(*secrets->value(config.session_key("ada@example.com")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().at("refresh_token").as_string(), "rt-2");
  EXPECT_EQ(*secrets->value(config.session_key("ada@example.com")),
            account::stored_text(account::Stored{"rt-2", a->state().locked()->user.value()}));
}

TEST_F(AccountSaving, EndingKeepsTheProfileAndDeletesTheEntry) {
  sign_in();
  auto a = make();
  a->state().locked()->access_token = "at";
  // Ending clears both tokens and deletes the secret but leaves `user`, which the ended view
  // shows. All of it reaches the page as one change.
  a->ended("ada@example.com");
  auto s = a->state().locked();
  EXPECT_EQ(s->phase, Phase::ended);
  EXPECT_TRUE(s->online);
  EXPECT_EQ(s->refresh_token, std::nullopt);
  EXPECT_EQ(s->access_token, std::nullopt);
  ASSERT_TRUE(s->user);
  EXPECT_EQ(secrets->value(config.session_key("ada@example.com")), std::nullopt);
  EXPECT_EQ(changes, 1);
}

TEST(DeviceRecord, TheSystemsNameAndVersion) {
  quorvella_test::TempDir dir;
  struct Case {
    std::string file;
    std::string os;
  };
  // `PRETTY_NAME` wins and loses its bracketed part; without it `NAME` and `VERSION_ID` are
  // joined. A version without a name, or a name of blanks, gives `Linux`.
  const std::vector<Case> cases{
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"VERSION_ID=1\n", "Linux"},
      {"NAME=\"  \"\n", "Linux"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "os-release") << c.file;
    EXPECT_EQ(account::os_text(dir / "os-release"), c.os) << c.file;
  }
  EXPECT_EQ(account::os_text(dir / "missing"), "Linux");
  EXPECT_FALSE(account::device_name().empty());
}

TEST_F(AccountOpen, TheDeviceRecordKeepsItsIdentifier) {
  auto a = make();
  const auto [id, record] = a->device();
  EXPECT_EQ(json::write(record),
            fmt::format(R"({{"app_version":"9.8.7","id":"{}","name":"{}","os":"{}"}})", id, account::device_name(),
                        account::os_text()));
  // The identifier is saved in the registry on the first call, and the second call gives the same
  // one.
  EXPECT_EQ(folders::Registry::load(dir.path()).device, id);
  EXPECT_EQ(a->device().first, id);
}

TEST(RefreshAt, FourFifthsOfTheLifetimeAndNeverPastTheLastTime) {
  const quorvella_core::db::Instant now(std::chrono::seconds(1'800'000'000));
  quorvella_core::db::set_clock([now] { return now; });
  // Whole seconds, rounded down: 900 * 4 / 5 is 720, and 1 gives 0, so the refresh is due at once.
  EXPECT_EQ(account::refresh_at(900), now + std::chrono::seconds(720));
  EXPECT_EQ(account::refresh_at(3600), now + std::chrono::seconds(2880));
  EXPECT_EQ(account::refresh_at(1), now);
  EXPECT_EQ(account::refresh_at(0), now);
  // Lifetimes too long for an `Instant` end at its maximum. Four times UINT64_MAX doesn't fit 64
  // bits, and 16,000,000,000 seconds after `now` is past the last time.
  EXPECT_EQ(account::refresh_at(UINT64_MAX), quorvella_core::db::Instant::max());
  EXPECT_EQ(account::refresh_at(20'000'000'000), quorvella_core::db::Instant::max());
  // The clock is shared by the whole program, so it is put back for the tests that follow.
  quorvella_core::db::set_clock({});
}

using AccountFolder = AccountTest;

TEST_F(AccountFolder, TheSignedInAccountTakesTheFolderOver) {
  sign_in();
  auto db = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(db);
  auto a = make(db.value());
  a->adopt_folder();
  EXPECT_EQ(db.value().read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            "u1");
  EXPECT_EQ(a->view().phase, Phase::signed_in);
  // The account's display name waits to be sent; without a database nothing is counted.
  EXPECT_EQ(a->unsaved(), folders::unsaved(db.value()).value());
  EXPECT_GE(a->unsaved(), 1);
  EXPECT_EQ(make()->unsaved(), 0);
}

TEST_F(AccountFolder, AnotherAccountsFolderEndsTheSignInHereAndKeepsTheEntry) {
  const std::string token = sign_in();
  auto db = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(db);
  // The folder is marked as belonging to `u2` while the saved sign-in is for `u1`.
  ASSERT_TRUE(db.value().conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', 'u2')"));
  auto a = make(db.value());
  LogCapture log;
  a->adopt_folder();
  EXPECT_EQ(log.count("couldn't make this folder the account's: rejected: This folder belongs to another account"), 1)
      << ::testing::PrintToString(log.lines());
  auto s = a->state().locked();
  EXPECT_EQ(s->phase, Phase::ended);
  EXPECT_EQ(s->refresh_token, std::nullopt);
  ASSERT_TRUE(s->user);
  // Unlike `ended`, this leaves the secret: the account is refused this folder, but its saved
  // sign-in isn't touched, and the folder's owner stays `u2`.
  EXPECT_TRUE(secrets->value(config.session_key("ada@example.com")));
  EXPECT_EQ(db.value().read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            "u2");
}

}  // namespace

// The keyring against a real Secret Service. These run only inside tests/support/keyring-session.sh
// (ctest's "keyring" and "keyring_absent"), which gives each run a private bus of its own.

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/state/keychain.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace state = quorvella_app::state;
namespace fs = std::filesystem;

// An unset variable counts as no mode, so a plain run of the test program skips both suites before
// it reaches a keyring. The null check comes first because a std::string can't be built from a
// null pointer.
bool in(const char* mode) {
  const char* m = std::getenv("QUORVELLA_KEYRING");
  return m != nullptr && std::string(m) == mode;
}

// Opened on the first call and shared by later ones. It is a connection to the bus, not to the
// keyring service, so it stays usable while the service is stopped and started again.
GDBusConnection* bus() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

// The pid of whoever owns the service's name on the bus; 0 when nobody does.
pid_t daemon_pid() {
  // The question goes to the bus itself, which can answer whether or not the service is running.
  GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // A name without an owner is answered with an error, which arrives here as null. A call that
  // runs past its 2000 ms looks the same.
  if (r == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// Waits for the bus name to be given up rather than for the process to end, since the name is what
// clients look for. The ASSERT macros need a void function, and a failing one leaves this helper
// but not the test that called it.
void stop_daemon() {
  const pid_t pid = daemon_pid();
  // This has to come before the kill: a pid of 0 would send the signal to the test's whole process
  // group.
  ASSERT_NE(pid, 0);
  ::kill(pid, SIGTERM);
  // Up to 200 waits of 25 ms, so about 5 s before the check below fails.
  for (int i = 0; i < 200 && daemon_pid() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(daemon_pid(), 0);
}

// The daemon reads the unlock password from standard input. A zero status says only that the
// command succeeded; the name may appear on the bus a little later, hence the wait, which has the
// same limit as in stop_daemon.
void start_daemon() {
  ASSERT_EQ(std::system("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"), 0);
  for (int i = 0; i < 200 && daemon_pid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(daemon_pid(), 0);
}

// Locks the default collection the way the service's own Lock does, without any prompt. On a
// connection of its own: the process-wide one still points at a service restarted since.
void lock_default() {
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(login, nullptr);
  // The lock call takes a list of objects. Freeing the list releases only its nodes, so the
  // collection's own reference is dropped separately below.
  GList* objects = g_list_append(nullptr, login);
  // The call returns how many objects it locked: 1 means the default collection is locked before
  // the test reads from it. EXPECT rather than ASSERT lets the releases below run after a failure
  // too.
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);
}

// The page's key commands on a real core, keeping the keys in the real keyring.
struct KeyCommands : quorvella_test::Commands {
  // Replaces the dispatcher with one whose secrets are the real keyring's. The state is fetched
  // through the lambda each time it is asked for, not captured once.
  KeyCommands() {
    dispatcher = std::make_unique<quorvella_app::commands::Dispatcher>(
        rt, [this] { return state.get(); },
        quorvella_app::commands::Services{{}, opener, {}, std::make_shared<quorvella_app::state::KeychainSecrets>(), nullptr});
  }
  // The empty body lets a test create this fixture as a plain local object inside another
  // fixture's test.
  void TestBody() override {}
  // Gives "ok" on success, or the message the page would be shown.
  std::string set(const char* command, boost::json::object args) { return call(command, args).said(); }
};

class Keyring : public ::testing::Test {
 protected:
  // Gives each test the same start: a cleared flag and none of the listed entries. A test that
  // stores under another name needs that name added to the list, or its entry stays for the tests
  // after it.
  void SetUp() override {
    if (!in("service")) GTEST_SKIP() << "runs inside keyring-session.sh";
    // The flag is global to the process, so a refusal in one test would otherwise still be set in
    // the next.
    state::KEYCHAIN_REFUSED = false;
    for (const char* name : {"fal", "assistant:openai", "assistant:anthropic", "assistant:google",
                             "assistant:openrouter", "session"}) {
      // Removing a missing entry succeeds, so this works on an empty keyring as well. It fails if
      // an earlier test left the keyring locked or the service stopped.
      ASSERT_TRUE(secrets.remove(name));
    }
  }
  void put(const char* name, const char* value) { ASSERT_TRUE(secrets.set(name, value)); }

  state::KeychainSecrets secrets;
};

TEST_F(Keyring, KeysCountWhenTheyHoldMoreThanWhiteSpaceAndKeepTheirSpaces) {
  struct Case {
    const char* stored;
    std::optional<std::string> key;
  };
  // White space here includes the no-break space U+00A0 and the ideographic space U+3000, not just
  // ASCII. A value of nothing else gives no key, but " k " comes back with both its spaces.
  for (const Case& c : {Case{"   ", std::nullopt}, Case{"\t\n", std::nullopt}, Case{"", std::nullopt},
                        Case{"\u00a0\u3000 ", std::nullopt}, Case{"\u00a0k\u3000", "\u00a0k\u3000"},
                        Case{" k ", " k "}, Case{"fal-1:secret", "fal-1:secret"}}) {
    put("fal", c.stored);
    put("assistant:google", c.stored);
    EXPECT_EQ(state::fal_key(), c.key) << '"' << c.stored << '"';
    const state::AssistantKey google = state::assistant_key("google");
    EXPECT_EQ(google.key, c.key) << '"' << c.stored << '"';
    EXPECT_FALSE(google.refused);
  }
  // A blank entry was read successfully, so it is no refusal.
  EXPECT_FALSE(state::KEYCHAIN_REFUSED);
}

TEST_F(Keyring, MissingItemsAreNoKeyAndLeaveTheFlag) {
  // Starts as true so that a read which cleared the flag on finding nothing would be noticed.
  state::KEYCHAIN_REFUSED = true;
  EXPECT_EQ(state::fal_key(), std::nullopt);
  EXPECT_TRUE(state::KEYCHAIN_REFUSED);
  for (std::string_view p : state::providers) {
    const state::AssistantKey k = state::assistant_key(p);
    EXPECT_EQ(k.key, std::nullopt);
    EXPECT_FALSE(k.refused);
  }
  auto got = secrets.get("session");
  // Two layers: the read itself succeeded, and the optional inside it is empty. A refused read
  // fails at the outer layer instead.
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), std::nullopt);
}

TEST_F(Keyring, SetReplacesAndDeletingTwiceSucceeds) {
  put("session", "one");
  put("session", "two");
  auto got = secrets.get("session");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), "two");
  // One item, not two: a delete leaves nothing behind.
  EXPECT_TRUE(secrets.remove("session"));
  EXPECT_EQ(secrets.get("session").value(), std::nullopt);
  // Nothing is left to delete and it still succeeds, which SetUp depends on.
  EXPECT_TRUE(secrets.remove("session"));
}

TEST_F(Keyring, AnUnknownProviderIsNeverLookedUp) {
  quorvella_test::LogCapture log;
  // With the service gone, a lookup would come back refused and leave a line in the log. Neither
  // happening shows that the name was turned away before the keyring was asked.
  stop_daemon();
  const state::AssistantKey k = state::assistant_key("mistral");
  EXPECT_EQ(k.key, std::nullopt);
  EXPECT_FALSE(k.refused);
  EXPECT_TRUE(log.lines().empty());
  // The next test's SetUp needs a running service to clear its entries.
  start_daemon();
}

TEST_F(Keyring, ALockedKeyringRefusesUntilTheServiceComesBackUnlocked) {
  put("fal", "fal-key");
  put("assistant:openai", "sk-1");
  lock_default();

  quorvella_test::LogCapture log;
  EXPECT_EQ(state::fal_key(), std::nullopt);
  EXPECT_TRUE(state::KEYCHAIN_REFUSED);
  EXPECT_EQ(log.count("the keyring refused the fal key: the keyring is locked"), 1);
  // Only a provider with an item is refused: the others have nothing to hand out.
  EXPECT_TRUE(state::assistant_key("openai").refused);
  EXPECT_EQ(log.count("the keyring refused the assistant key for openai: the keyring is locked"), 1);
  EXPECT_FALSE(state::assistant_key("anthropic").refused);
  // For a locked item the result itself is an error, unlike the empty optional of a missing one.
  EXPECT_FALSE(secrets.get("assistant:openai"));

  // Starting the daemon again unlocks the keyring, and the stored entries survive the restart.
  stop_daemon();
  start_daemon();
  EXPECT_EQ(state::fal_key(), "fal-key");
  // A key that was read clears the flag, whereas a missing one leaves it as it was.
  EXPECT_FALSE(state::KEYCHAIN_REFUSED);
  EXPECT_EQ(state::assistant_key("openai").key, "sk-1");
}

// The start's keys come through one connection: each answers as its own read does, found,
// missing, blank or refused by a locked keyring.
TEST_F(Keyring, TheStartsKeysAnswerAsEachReadAloneDoes) {
  put("fal", "fal-key");
  put("assistant:openai", "sk-1");
  put("assistant:google", "  ");
  // Slot i of the start's keys belongs to providers[i], so the two arrays must keep the same
  // order.
  auto same_as_alone = [](const state::StartKeys& keys) {
    for (std::size_t i = 0; i < std::size(state::providers); ++i) {
      const state::AssistantKey alone = state::assistant_key(state::providers[i]);
      EXPECT_EQ(keys.assistants[i].key, alone.key) << state::providers[i];
      EXPECT_EQ(keys.assistants[i].refused, alone.refused) << state::providers[i];
    }
  };
  const state::StartKeys open = state::start_keys();
  EXPECT_EQ(open.fal, "fal-key");
  EXPECT_EQ(open.assistants[0].key, "sk-1");
  EXPECT_FALSE(state::KEYCHAIN_REFUSED);
  same_as_alone(open);

  lock_default();
  const state::StartKeys locked = state::start_keys();
  EXPECT_EQ(locked.fal, std::nullopt);
  EXPECT_TRUE(state::KEYCHAIN_REFUSED);
  EXPECT_TRUE(locked.assistants[0].refused);
  EXPECT_FALSE(locked.assistants[1].refused) << "no item: nothing to refuse";
  same_as_alone(locked);
  stop_daemon();
  start_daemon();
}

TEST_F(Keyring, TheKeyCommandsStoreReplaceAndRemoveKeys) {
  KeyCommands c;
  // The command trims what the page sends, so " first\n" is stored as "first". Values stored
  // directly, as in the test of white space above, keep their spaces.
  EXPECT_EQ(c.set("set_fal_key", {{"key", " first\n"}}), "ok");
  EXPECT_EQ(state::fal_key(), "first");
  EXPECT_EQ(c.set("set_fal_key", {{"key", "second"}}), "ok");
  EXPECT_EQ(state::fal_key(), "second");
  EXPECT_TRUE(c.core.runner.has_fal());
  EXPECT_EQ(c.set("set_fal_key", {{"key", ""}}), "ok");
  // Blank text deletes just as empty text does, and here the entry has already gone.
  EXPECT_EQ(c.set("set_fal_key", {{"key", "  "}}), "ok");
  EXPECT_EQ(state::fal_key(), std::nullopt);
  EXPECT_FALSE(c.core.runner.has_fal());
  EXPECT_FALSE(state::KEYCHAIN_REFUSED);

  EXPECT_EQ(c.set("set_assistant_key", {{"provider", "anthropic"}, {"key", "a-key "}}), "ok");
  EXPECT_EQ(state::assistant_key("anthropic").key, "a-key");
  // The command updates the running assistant as well as the keyring, so the two are checked side
  // by side.
  EXPECT_EQ(c.assistant->api_key("anthropic"), "a-key");
  EXPECT_EQ(c.set("set_assistant_key", {{"provider", "anthropic"}, {"key", ""}}), "ok");
  EXPECT_EQ(c.set("set_assistant_key", {{"provider", "anthropic"}, {"key", ""}}), "ok");
  EXPECT_EQ(state::assistant_key("anthropic").key, std::nullopt);
  EXPECT_EQ(c.assistant->api_key("anthropic"), std::nullopt);
}

class KeyringAbsent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in("absent")) GTEST_SKIP() << "runs inside keyring-session.sh --absent";
  }
};

TEST_F(KeyringAbsent, NoServiceRefusesEveryCallAndWritesNoFile) {
  state::KEYCHAIN_REFUSED = false;
  quorvella_test::LogCapture log;
  EXPECT_EQ(state::fal_key(), std::nullopt);
  EXPECT_TRUE(state::KEYCHAIN_REFUSED);
  EXPECT_TRUE(state::assistant_key("anthropic").refused);
  const auto lines = log.lines();
  // The text after the colon is left open, so only the start of the message is matched. The failed
  // read must log it exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("couldn't open the assistant keyring entry for anthropic: ") != std::string::npos;
                          }),
            1);
  const state::StartKeys keys = state::start_keys();
  EXPECT_EQ(keys.fal, std::nullopt);
  for (const state::AssistantKey& k : keys.assistants) EXPECT_TRUE(k.refused);
  state::KeychainSecrets secrets;
  EXPECT_FALSE(secrets.get("session"));
  EXPECT_FALSE(secrets.set("session", "token"));
  EXPECT_FALSE(secrets.remove("session"));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::size_t files = 0;
  // Counted after the failed set, so a fallback that wrote the token to a file under the home
  // folder would raise the number.
  for (const auto& e : fs::recursive_directory_iterator(home)) files += e.is_regular_file() ? 1 : 0;
  // The bus's own configuration is the one file there.
  EXPECT_EQ(files, 1u);
}

TEST_F(KeyringAbsent, TheKeyCommandsAreRefusedAndKeepNothing) {
  KeyCommands c;
  EXPECT_EQ(c.set("set_fal_key", {{"key", "k"}}),
            "The keyring didn't let Quorvella save your key. Allow it, then try again.");
  // A key that couldn't be saved isn't handed to the runner either.
  EXPECT_FALSE(c.core.runner.has_fal());
  EXPECT_EQ(c.set("set_assistant_key", {{"provider", "openai"}, {"key", "k"}}),
            "The keyring didn't let Quorvella save your assistant key. Allow it, then try again.");
  EXPECT_EQ(c.assistant->api_key("openai"), std::nullopt);
  // Removing the key stops its use even when the keyring can't delete the entry.
  EXPECT_EQ(c.set("set_fal_key", {{"key", ""}}), "ok");
  EXPECT_FALSE(c.core.runner.has_fal());
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

}  // namespace

// The account folder registry: its file, which folder an account gets, and where a folder lies.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/folders/registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_core::account::folders::folder_id;
using quorvella_core::account::folders::Paths;
using quorvella_core::account::folders::Profile;
using quorvella_core::account::folders::Registry;

// Whether `text` has the form of `pattern`: "h" a lower-case hex digit, any other character itself.
bool shaped(std::string_view text, std::string_view pattern) {
  // Equal lengths come first, so indexing `pattern` below stays in range and a longer or shorter
  // text never passes on a matching start.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
    // For an "h" the character must be 0-9 or a-f, so "A" fails. Any other pattern character must
    // match exactly, as the "7" in the device id's pattern does.
    if (pattern[i] == 'h' ? !hex : text[i] != pattern[i]) return false;
  }
  return true;
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the caller loads it.
void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Binary mode keeps every byte, which the exact comparisons below rely on. A file that can't be
// opened reads as an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Built to reach the different forms a member can take: Ada has the root folder (an empty name),
// Bo a folder of his own. Bo is active while Ada is `last`, and only Ada's profile has its
// optional members. Each call builds an equal value, so tests can compare against a new one.
Registry two_accounts() {
  Registry r;
  r.device = "0190b6a4-7b1e-7c3d-8e4f-a1b2c3d4e5f6";
  r.active["staging"] = "bo@example.com";
  r.folders["ada@example.com"] = "";
  r.folders["bo@example.com"] = "accounts/" + folder_id("bo@example.com");
  r.last = "ada@example.com";
  // The quotes in the name make the writer escape them.
  r.profiles["ada@example.com"] = Profile{"u-ada", "ada@example.com", "Ada \"A\" Lovelace", "https://p/ada.png", "password"};
  r.profiles["bo@example.com"] = Profile{"u-bo", "bo@example.com", std::nullopt, std::nullopt, std::nullopt};
  return r;
}

TEST(Registry, TheFileIsWrittenAsPeopleReadIt) {
  quorvella_test::TempDir dir;
  ASSERT_TRUE(two_accounts().save(dir.path()));
  // Compared as a whole text, so member order, the two-space indent and the missing final newline
  // are all part of the format.
  EXPECT_EQ(read(dir / "accounts.json"), R"({
  "device_id": "0190b6a4-7b1e-7c3d-8e4f-a1b2c3d4e5f6",
  "active": {
    "staging": "bo@example.com"
  },
  "folders": {
    "ada@example.com": "",
    "bo@example.com": "accounts/)" + folder_id("bo@example.com") +
                                             R"("
  },
  "last": "ada@example.com",
  "profiles": {
    "ada@example.com": {
      "user_id": "u-ada",
      "email": "ada@example.com",
      "name": "Ada \"A\" Lovelace",
      "picture_url": "https://p/ada.png",
      "sign_in": "password"
    },
    "bo@example.com": {
      "user_id": "u-bo",
      "email": "bo@example.com",
      "name": null,
      "picture_url": null,
      "sign_in": null
    }
  }
})");
  // The nulls written for Bo must come back as empty optionals for this to hold.
  EXPECT_EQ(Registry::load(dir.path()), two_accounts());

  // Saved over the larger file: the exact text below also shows that nothing of the old content is
  // left behind it.
  ASSERT_TRUE(Registry{}.save(dir.path()));
  EXPECT_EQ(
      read(dir / "accounts.json"),
      "{\n  \"device_id\": null,\n  \"active\": {},\n  \"folders\": {},\n  \"last\": null,\n  \"profiles\": {}\n}");
  // The keyring entry's form: compact, members in the same order.
  EXPECT_EQ(quorvella_base::json::write(to_json(two_accounts().profiles["bo@example.com"])),
            R"({"user_id":"u-bo","email":"bo@example.com","name":null,"picture_url":null,"sign_in":null})");
}

TEST(Registry, MembersMayComeInAnyOrderOrNotAtAll) {
  quorvella_test::TempDir dir;
  EXPECT_EQ(Registry::load(dir.path()), Registry{});  // no file: silently empty
  // `device_id` and `active` are absent, the profile has its members in another order and lacks
  // the three optional ones, and "extra" is no member the registry knows.
  put(dir / "accounts.json",
      R"({"extra": [1], "profiles": {"a@x": {"email": "a@x", "user_id": "u"}}, "last": null, "folders": {"a@x": ""}})");
  const Registry r = Registry::load(dir.path());
  EXPECT_EQ(r.folders.at("a@x"), "");
  EXPECT_EQ(r.profiles.at("a@x"), (Profile{"u", "a@x", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(r.save(dir.path()));
  // Saving writes only what the registry holds, so an unknown member is lost at the first save.
  EXPECT_EQ(read(dir / "accounts.json").find("extra"), std::string::npos);
}

TEST(Registry, AnUnreadableFileIsOneWarningAndAnEmptyRegistry) {
  // In order: cut-off text, a member given twice, a profile without its email, a profile as an
  // array, a number for an address, null for a map, text after the end, an array at the top, and
  // an empty file. The last differs from a missing file, which loads without a warning.
  const std::vector<std::string> files{
      "{",
      R"({"last": "a@x", "last": "b@x"})",
      R"({"profiles": {"a@x": {"user_id": "u"}}})",
      R"({"profiles": {"a@x": ["u", "a@x", null, null]}})",
      R"({"active": {"staging": 1}})",
      R"({"active": null})",
      R"({"folders": {}} x)",
      R"(["device"])",
      "",
  };
  for (const std::string& text : files) {
    quorvella_test::TempDir dir;
    put(dir / "accounts.json", text);
    quorvella_test::LogCapture log;
    // One bad member discards the whole file; nothing is kept from the parts that could be read.
    EXPECT_EQ(Registry::load(dir.path()), Registry{}) << text;
    // An assertion, because the next lines index the first entry.
    ASSERT_EQ(log.lines().size(), 1u) << text;
    EXPECT_TRUE(log.lines()[0].starts_with("warning: accounts.json unreadable (")) << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with("): starting a new one")) << log.lines()[0];
  }
}

TEST(Registry, PlacingAndOpeningFolders) {
  const fs::path root = "/data";
  const fs::path home = "/home/ada";
  const std::string bo = "accounts/" + folder_id("bo@example.com");
  const std::string cy = "accounts/" + folder_id("cy@example.com");
  // The id ignores the case of the address, so one account can't end up with two folders.
  EXPECT_EQ(folder_id("Bo@Example.COM"), folder_id("bo@example.com"));
  EXPECT_TRUE(shaped(folder_id("bo@example.com"), "hhhhhhhhhhhhhhhh"));

  Registry r;
  EXPECT_EQ(r.open_folder("staging"), "");
  // The first account on a fresh computer adopts the signed-out folder and stays.
  EXPECT_EQ(r.place("Ada@Example.com", "u-ada", "", "local"), std::nullopt);
  // `place` keys the map by the lower-case address, whatever was typed.
  EXPECT_EQ(r.folders.at("ada@example.com"), "");
  // The second gets a folder of its own, and the first back on it is sent home.
  EXPECT_EQ(r.place("bo@example.com", "u-bo", "", "u-ada"), bo);
  // An empty name is an answer here: go to the root folder. `nullopt` is the one that means stay.
  EXPECT_EQ(r.place("ADA@example.com", "u-ada", bo, "u-bo"), "");
  EXPECT_EQ(r.place("bo@example.com", "u-bo", bo, "u-bo"), std::nullopt);
  // Coming back adds no entry: four placements, two accounts.
  EXPECT_EQ(r.folders.size(), 2u);
  // A folder that another account owns is never adopted, though the registry names nobody for it.
  Registry forgot;
  // This registry has no folders at all, so only the owner passed in, "u-ada", tells that the open
  // folder isn't Cy's. Ada matches that owner and stays.
  EXPECT_EQ(forgot.place("cy@example.com", "u-cy", "", "u-ada"), cy);
  EXPECT_EQ(forgot.place("ada@example.com", "u-ada", "", "u-ada"), std::nullopt);

  r.active["staging"] = "bo@example.com";
  r.last = "ada@example.com";
  // The environment's active account goes before `last`: Bo's folder opens although `last` is Ada.
  EXPECT_EQ(r.open_folder("staging"), bo);
  EXPECT_EQ(r.open_folder("elsewhere"), "");  // `last`
  r.active.erase("staging");
  EXPECT_EQ(r.open_folder("staging"), "");
  // An active address without a folder entry leads to the root folder instead of failing.
  r.active["staging"] = "nobody@example.com";
  EXPECT_EQ(r.open_folder("staging"), "");

  struct Case {
    std::string name;
    Paths at;
  };
  const std::string id = folder_id("bo@example.com");
  // Only "accounts/" followed by letters and digits names a folder. An empty id, a dash, a dot,
  // ".." or a second slash falls back to the root pair, so "accounts/../x" can't lead outside.
  // Data lies under `root`, films under `home`.
  const std::vector<Case> cases{
      {"", {root, home / "Quorvella/Projects"}},
      {bo, {root / "accounts" / id, home / "Quorvella/Accounts" / id / "Projects"}},
      {"accounts/AB12", {root / "accounts/AB12", home / "Quorvella/Accounts/AB12/Projects"}},
      {"accounts/", {root, home / "Quorvella/Projects"}},
      {"accounts/a-b", {root, home / "Quorvella/Projects"}},
      {"accounts/a.b", {root, home / "Quorvella/Projects"}},
      {"accounts/../x", {root, home / "Quorvella/Projects"}},
      {"accounts/a/b", {root, home / "Quorvella/Projects"}},
      {"elsewhere", {root, home / "Quorvella/Projects"}},
  };
  for (const Case& c : cases) {
    const Paths p = quorvella_core::account::folders::paths(root, home, c.name);
    EXPECT_EQ(p.data, c.at.data) << c.name;
    EXPECT_EQ(p.films, c.at.films) << c.name;
  }
}

TEST(Registry, TheDeviceIdIsMadeOnceAndKept) {
  quorvella_test::TempDir dir;
  Registry r;
  const std::string id = r.device_id();
  // The form is that of a version 7 UUID. Index 19 opens the fourth group (8+1+4+1+4+1) and must
  // be one of 8, 9, a or b. It is read only after `shaped` has confirmed the length.
  EXPECT_TRUE(shaped(id, "hhhhhhhh-hhhh-7hhh-hhhh-hhhhhhhhhhhh") &&
              std::string_view("89ab").find(id[19]) != std::string_view::npos)
      << id;
  EXPECT_EQ(r.device_id(), id);
  ASSERT_TRUE(r.save(dir.path()));
  // The loaded registry would make a different id if the first one hadn't been saved.
  EXPECT_EQ(Registry::load(dir.path()).device_id(), id);
}

TEST(Registry, AKilledSaveLeavesTheOldFileOrTheNew) {
  quorvella_test::TempDir dir;
  // The two differ in size and content, so a half-written or mixed file would either fail to load
  // or equal neither.
  Registry small;
  small.last = "a@x";
  const Registry large = two_accounts();
  ASSERT_TRUE(small.save(dir.path()));
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        // `_exit` leaves at once, without running the test program's exit handlers in the child.
        if (!(i % 2 ? small : large).save(dir.path())) ::_exit(2);
        // Round 0 signals after the 21st save, round 4 after the 25th. The loop goes on saving, so
        // the kill can land in the middle of a later save.
        if (i == 20 + round) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child is well into its saves. With the parent's own write end closed, a
    // child that exits early makes this return 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // A child that left by itself after a failed save would have an exit status, not a signal.
    ASSERT_TRUE(WIFSIGNALED(status));
    quorvella_test::LogCapture log;
    const Registry after = Registry::load(dir.path());
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    // Which of the two is there depends on when the kill came. A missing file would load silently
    // as an empty registry and fail here.
    EXPECT_TRUE(after == small || after == large) << registry_text(after);
  }
}

}  // namespace

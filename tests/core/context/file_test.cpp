// The Brief file and its owner: this install's id, the display name, the states a location is
// read in, the owner file's bytes, and the checked write.

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/context/file.hpp"
#include "core/repo/settings.hpp"
#include "core/store/hash.hpp"
#include "tests/core/context/fixture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace context = quorvella_core::context;
namespace fs = std::filesystem;
using quorvella_test::said;

// It has the form version_four accepts, so a refusal comes from the id being another install's and
// not from a malformed id.
const std::string other_install = "00000000-0000-4000-8000-000000000000";
// One sentence answers three cases of the checked write: the file vanished, its bytes differ from
// the expected hash, or a file turned up where none was expected.
const std::string changed = "The context file changed since you opened it. Reloaded; your text is kept on the side.";

class BriefFile : public quorvella_test::Briefs {};

// USER as a test needs it, put back afterwards.
class User {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. A null value removes the variable, which is a different state from an
  // empty one.
  explicit User(const char* value) {
    if (const char* was = std::getenv("USER")) saved_ = was;
    if (value) ::setenv("USER", value, 1);
    else ::unsetenv("USER");
  }
  // Nested instances unwind in reverse order, each restoring what it found, so the outermost one
  // brings back the value from before the test.
  ~User() {
    if (saved_) ::setenv("USER", saved_->c_str(), 1);
    else ::unsetenv("USER");
  }

 private:
  // Empty when USER was not set at all, so the destructor unsets it again instead of leaving an
  // empty string.
  std::optional<std::string> saved_;
};

// Hyphenated lower-case hex with the version and variant digits of a random UUID.
bool version_four(const std::string& id) {
  // The length is tested first, since the later operands index positions 14 and 19 and would run
  // past the end of a shorter string.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // The four hyphen positions must hold a hyphen and the other 32 a digit or a to f. An
    // upper-case "A" at index 0 fails, and so does a hyphen at index 9.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(BriefFile, InstallIdIsOneVersionFourUuidEvenWhenFirstAskedTwiceAtOnce) {
  for (int round = 0; round < 20; ++round) {
    // Without this only the first round would race to create the id; the later ones would just
    // read the stored one.
    sql("DELETE FROM settings WHERE key = 'install_id'");
    constexpr int n = 6;
    // The barrier holds the threads until six have arrived, so their first calls overlap. Its
    // count must equal the number of threads started, or they would wait forever.
    std::barrier start(n);
    // Sized up front so that each thread writes only its own element; nothing is reallocated and
    // no lock is needed.
    std::vector<std::string> got(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto id = context::install_id(db());
        // A failure is stored as text, so it shows up in the checks after the join: in slot 0 it
        // fails the UUID form, elsewhere it differs from slot 0.
        got[i] = id ? id.value() : id.error().to_string();
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(version_four(got[0])) << got[0];
    for (const auto& id : got) ASSERT_EQ(id, got[0]) << "round " << round;
    // Agreement among the threads is not enough: the id they got must also be the one stored, or a
    // later call would answer differently.
    ASSERT_EQ(quorvella_core::repo::settings::setting(db(), "install_id").value(), got[0]);
  }
  EXPECT_EQ(context::install_id(db()).value(), mine());
}

TEST_F(BriefFile, DisplayNameIsStoredUntrimmedElseUserElseOperator) {
  namespace settings = quorvella_core::repo::settings;
  {
    User none(nullptr);
    EXPECT_EQ(context::display_name(db()).value(), "Operator");
    // A display name of spaces alone counts as not set, so the answer falls through to USER and
    // then to the fallback.
    ASSERT_TRUE(settings::set_user_setting(db(), "display_name", "   "));
    EXPECT_EQ(context::display_name(db()).value(), "Operator");
  }
  {
    // The blank display name from the block above is still stored, so these checks also show USER
    // being used in its place.
    User named("ada");
    EXPECT_EQ(context::display_name(db()).value(), "ada");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so this USER is passed over instead of
    // being returned as broken text.
    User bad("\xff\xfe");
    EXPECT_EQ(context::display_name(db()).value(), "Operator");
    // Set but empty names nobody: a Brief version would be recorded with no author.
    User empty("");
    EXPECT_EQ(context::display_name(db()).value(), "Operator");
  }
  // Blankness is judged without the spaces, but a name that passes comes back with its spaces
  // kept.
  ASSERT_TRUE(settings::set_user_setting(db(), "display_name", "  Ada Lovelace "));
  EXPECT_EQ(context::display_name(db()).value(), "  Ada Lovelace ");
}

TEST_F(BriefFile, ReadsTheFiveStatesOfALocation) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> setup;
    // available speaks of the location and exists of the file in it. A folder without a Brief is
    // available and editable though nothing exists yet.
    bool available, exists;
    std::optional<std::string> owner;  // install id
    bool editable;
  };
  const std::vector<Case> cases{
      {"folder missing", [&](const std::string& f) { fs::remove_all(brief_of(f).parent_path()); }, false, false,
       std::nullopt, false},
      {"no file", [](const std::string&) {}, true, false, std::nullopt, true},
      {"no owner file", [&](const std::string& f) { put(f, "notes"); }, true, true, std::nullopt, false},
      {"owned here",
       [&](const std::string& f) {
         put(f, "notes");
         owned_by(f, mine());
       },
       true, true, mine(), true},
      {"owned elsewhere",
       [&](const std::string& f) {
         put(f, "notes");
         owned_by(f, other_install);
       },
       true, true, other_install, false},
  };
  for (const auto& c : cases) {
    auto f = brief_film();
    c.setup(f);
    auto r = context::read(db(), brief_of(f));
    ASSERT_TRUE(r) << c.what;
    const auto& file = r.value();
    EXPECT_EQ(file.path, brief_of(f).string()) << c.what;
    EXPECT_EQ(file.available, c.available) << c.what;
    EXPECT_EQ(file.exists, c.exists) << c.what;
    // The owner is reduced to its install id, with no owner mapped to an empty optional, so both
    // kinds of case compare against one field.
    EXPECT_EQ(file.owner ? std::optional(file.owner->install_id) : std::nullopt, c.owner) << c.what;
    EXPECT_EQ(file.editable, c.editable) << c.what;
    EXPECT_EQ(file.text, c.exists ? "notes" : "") << c.what;
    // A missing file has no hash at all, which differs from the hash of an empty file. Callers can
    // hand this value to write_checked as what they expect to find.
    EXPECT_EQ(file.hash, c.exists ? std::optional(quorvella_core::store::hash("notes")) : std::nullopt) << c.what;
  }
  // A folder where the file should be is no usable location.
  auto f = brief_film();
  // The path exists but is not a file, so a plain existence test would take it for a Brief.
  fs::create_directory(brief_of(f));
  auto r = context::read(db(), brief_of(f)).value();
  EXPECT_FALSE(r.available || r.exists || r.editable);
}

TEST_F(BriefFile, TextThatIsNotUtf8ReadsWithReplacementsAndTheRawHash) {
  auto f = brief_film();
  // The bytes 0xe8 and 0xff are not valid UTF-8 where they stand, and each becomes one replacement
  // character of three bytes (ef bf bd) in the text.
  const std::string raw = "Sc\xe8ne \xff!";
  put(f, raw);
  auto r = context::read(db(), brief_of(f)).value();
  EXPECT_EQ(r.text, "Sc\xef\xbf\xbdne \xef\xbf\xbd!");
  // The hash covers the bytes on disk, not the repaired text. Hashing the text would make a later
  // checked write see a change that nobody made.
  EXPECT_EQ(r.hash, quorvella_core::store::hash(raw));
}

TEST_F(BriefFile, ReadForAnAccountFilmLeavesTheOwnerOutAndViewersOff) {
  auto f = brief_film();
  put(f, "notes");
  // The foreign owner file stays on disk through both account reads, so an absent owner in the
  // result comes from the film's role and not from a missing file.
  owned_by(f, other_install);
  in_account(f, "editor");
  auto editor = context::read_for(db(), f, brief_of(f)).value();
  EXPECT_FALSE(editor.owner);
  EXPECT_TRUE(editor.editable);
  // The same film is given another role, so the difference between the two reads comes from the
  // role alone.
  in_account(f, "viewer");
  auto viewer = context::read_for(db(), f, brief_of(f)).value();
  EXPECT_FALSE(viewer.owner);
  EXPECT_FALSE(viewer.editable);
  EXPECT_EQ(viewer.text, "notes");
  // Without a role the owner rule stands.
  auto local = brief_film();
  put(local, "notes");
  owned_by(local, other_install);
  auto r = context::read_for(db(), local, brief_of(local)).value();
  ASSERT_TRUE(r.owner);
  EXPECT_FALSE(r.editable);
}

TEST_F(BriefFile, ClaimWritesTheOwnerFileByHand) {
  namespace settings = quorvella_core::repo::settings;
  // The name holds a quote, a backslash and a non-ASCII letter: the first two must be escaped in
  // the file, the letter is written as it is.
  ASSERT_TRUE(settings::set_user_setting(db(), "display_name", "Zoë \"Z\" \\ K"));
  auto f = brief_film();
  ASSERT_TRUE(context::claim(db(), brief_of(f)));
  const std::string bytes = quorvella_test::read_file(context::owner_path(brief_of(f)));
  auto owner = context::read_owner(brief_of(f));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->created_at.size(), 30u);
  // The comparison is byte for byte: two-space indent, this order of members and no newline after
  // the closing brace.
  EXPECT_EQ(bytes, "{\n  \"install_id\": \"" + mine() +
                       "\",\n  \"display_name\": \"Zoë \\\"Z\\\" \\\\ K\",\n  \"created_at\": \"" +
                       owner->created_at + "\"\n}");
  EXPECT_EQ(owner->display_name, "Zoë \"Z\" \\ K");
  // Writing the parsed owner again gives the same bytes, so escaping and parsing undo each other.
  EXPECT_EQ(context::owner_text(*owner), bytes);
}

TEST_F(BriefFile, OwnerFilesThatAreNotWholeCountAsNone) {
  auto f = brief_film();
  put(f, "notes");
  // In turn: a missing member, a number where a string belongs, an array, a repeated member and
  // text that is not JSON. Each reads as no owner rather than as an error, and the repeated member
  // is refused instead of one value being picked.
  const std::vector<std::string> broken{
      "{\n  \"install_id\": \"" + mine() + "\",\n  \"display_name\": \"Ada\"\n}",
      "{\"install_id\": \"" + mine() + "\", \"display_name\": \"Ada\", \"created_at\": 5}",
      "[\"" + mine() + "\"]",
      "{\"install_id\": \"x\", \"install_id\": \"y\", \"display_name\": \"\", \"created_at\": \"\"}",
      "not json",
  };
  for (const auto& text : broken) {
    quorvella_test::write_file(context::owner_path(brief_of(f)), text);
    EXPECT_FALSE(context::read_owner(brief_of(f))) << text;
    // A Brief that exists without a readable owner is closed to editing, even where the broken
    // owner file holds this install's id.
    EXPECT_FALSE(context::read(db(), brief_of(f)).value().editable) << text;
  }
  // Other members are ignored.
  quorvella_test::write_file(context::owner_path(brief_of(f)),
                             "{\"created_at\": \"t\", \"x\": 1, \"display_name\": \"Ada\", \"install_id\": \"i\"}");
  EXPECT_EQ(context::read_owner(brief_of(f)), (context::Owner{"i", "Ada", "t"}));
  // The one without created_at has no owner, so it can be taken.
  quorvella_test::write_file(context::owner_path(brief_of(f)), broken[0]);
  // A broken owner file does not block taking ownership. Once taken, a second attempt is refused,
  // even from the install that now owns the file.
  auto taken = context::take_ownership(db(), brief_of(f));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_TRUE(taken.value().editable);
  EXPECT_EQ(said(context::take_ownership(db(), brief_of(f))), "This context file already has an owner");
}

TEST_F(BriefFile, CreateAndTakeOwnership) {
  auto f = brief_film();
  auto made = context::create(db(), brief_of(f), "# Brief\n");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(made.value().editable);
  EXPECT_EQ(made.value().owner->install_id, mine());
  EXPECT_EQ(file(f), "# Brief\n");
  // The refusal comes before any write, as the unchanged bytes below show; an existing file is to
  // be attached, not replaced.
  EXPECT_EQ(said(context::create(db(), brief_of(f), "again")), "A context file already exists there. Attach it instead.");
  EXPECT_EQ(file(f), "# Brief\n");

  auto folder = brief_film();
  // A folder at the Brief's path counts as something already there. The refused create must leave
  // no owner file behind, or the location would be claimed without a Brief.
  fs::create_directory(brief_of(folder));
  EXPECT_EQ(said(context::create(db(), brief_of(folder), "x")),
            "A context file already exists there. Attach it instead.");
  EXPECT_FALSE(fs::exists(context::owner_path(brief_of(folder))));

  auto missing = brief_film();
  auto none = context::take_ownership(db(), brief_of(missing));
  ASSERT_FALSE(none);
  // The kind and the bare noun are checked instead of a full sentence, because this error names
  // what was not found.
  EXPECT_TRUE(none.error().is(quorvella_core::Error::Kind::NotFound));
  EXPECT_EQ(*none.error().text(), "context file");
}

TEST_F(BriefFile, WriteCheckedRefusesWhatItMustAndWritesOtherwise) {
  const std::string old_hash = quorvella_core::store::hash("old");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> setup;
    // The hash of what the caller last saw; empty means that the caller saw no file. Either way a
    // mismatch with the disk refuses the write.
    std::optional<std::string> expected;
    std::string answer;
    std::string file_after;
  };
  // In the two owner refusals the hash matches the file, so only the owner rule can turn them
  // down. In the two "changed" cases with a file the owner matches, so only the hash can.
  const std::vector<Case> cases{
      {"missing file, a hash expected", [](const std::string&) {}, old_hash, changed, "<none>"},
      {"missing file, none expected", [](const std::string&) {}, std::nullopt, "succeeded", "new"},
      {"another owner",
       [&](const std::string& f) {
         put(f, "old");
         owned_by(f, other_install);
       },
       old_hash, "Only the context owner can edit this file", "old"},
      {"no owner file",
       [&](const std::string& f) { put(f, "old"); }, old_hash, "Only the context owner can edit this file", "old"},
      {"folder gone", [&](const std::string& f) { fs::remove_all(brief_of(f).parent_path()); }, std::nullopt,
       "The context file location is unavailable (drive not mounted?)", "<none>"},
      {"changed since",
       [&](const std::string& f) {
         put(f, "edited elsewhere");
         owned_by(f, mine());
       },
       old_hash, changed, "edited elsewhere"},
      {"file exists, none expected",
       [&](const std::string& f) {
         put(f, "old");
         owned_by(f, mine());
       },
       std::nullopt, changed, "old"},
      {"owned here, as seen",
       [&](const std::string& f) {
         put(f, "old");
         owned_by(f, mine());
       },
       old_hash, "succeeded", "new"},
  };
  for (const auto& c : cases) {
    auto f = brief_film();
    c.setup(f);
    // The last argument turns the owner rule on. The file is compared after refusals too, so a
    // write that reports failure but has already replaced the bytes is caught.
    EXPECT_EQ(said(context::write_checked(db(), brief_of(f), "new", c.expected, true)), c.answer) << c.what;
    EXPECT_EQ(file(f), c.file_after) << c.what;
  }
  // The first write into an empty location claims it under the owner rule, not otherwise.
  auto claimed = brief_film();
  ASSERT_TRUE(context::write_checked(db(), brief_of(claimed), "new", std::nullopt, true));
  EXPECT_EQ(context::read_owner(brief_of(claimed))->install_id, mine());
  auto shared = brief_film();
  ASSERT_TRUE(context::write_checked(db(), brief_of(shared), "new", std::nullopt, false));
  // An owner file left here would shut out other installs as soon as the owner rule applied to
  // this location.
  EXPECT_FALSE(fs::exists(context::owner_path(brief_of(shared))));
  // Without the owner rule another owner's file is written when the hash matches.
  auto theirs = brief_film();
  put(theirs, "old");
  owned_by(theirs, other_install);
  ASSERT_TRUE(context::write_checked(db(), brief_of(theirs), "new", old_hash, false));
  EXPECT_EQ(file(theirs), "new");
  // Writing without the owner rule does not hand the file over: the owner file still names the
  // other install.
  EXPECT_EQ(context::read_owner(brief_of(theirs))->install_id, other_install);
}

}  // namespace

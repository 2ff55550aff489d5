// The Brief's versions: saving with the file, Undo, the history, drafts kept beneath.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/context/versions.hpp"
#include "core/repo/settings.hpp"
#include "core/store/hash.hpp"
#include "tests/core/context/fixture.hpp"

namespace {

namespace context = quorvella_core::context;
namespace fs = std::filesystem;
using quorvella_test::said;

const std::string changed = "The context file changed since you opened it. Reloaded; your text is kept on the side.";

class BriefVersions : public quorvella_test::Briefs {
 protected:
  std::string save(const std::string& f, const std::string& text, const std::string& author = "you",
                   const std::optional<std::string>& note = std::nullopt,
                   const std::optional<std::string>& loaded = std::nullopt) {
    return said(context::save_brief(db(), f, text, author, note, loaded));
  }
  std::string seqs(const std::string& f) const {
    return q(fmt::format("SELECT seq FROM brief_versions WHERE project_id = '{}' ORDER BY seq", f));
  }
};

TEST_F(BriefVersions, FirstSaveKeepsWhatWasThereAndSeqCounts) {
  auto f = brief_film();
  put(f, "old notes");
  owned_by(f, mine());
  // The file has no version yet, so the save first records its text as seq 1 under the author
  // "before" and then its own as seq 2. Without that step the old notes would be lost.
  ASSERT_EQ(save(f, "one", "you", std::nullopt, quorvella_core::store::hash("old notes")), "succeeded");
  ASSERT_EQ(save(f, "two"), "succeeded");
  EXPECT_EQ(versions(f), "3|you|-|two,2|you|-|one,1|before|-|old notes");
  EXPECT_EQ(file(f), "two");

  // In an account the order hint is the time in milliseconds.
  auto a = brief_film();
  in_account(a);
  // Taken before the first save, so it is a lower bound for the seq of both.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(save(a, "x"), "succeeded");
  ASSERT_EQ(save(a, "y"), "succeeded");
  // The smaller seq is the stricter test: if it is not below the start time, neither is the other.
  auto seq = std::stoll(q(fmt::format("SELECT MIN(seq) FROM brief_versions WHERE project_id = '{}'", a)));
  EXPECT_GE(seq, before);
  // In an account a save also records the agreement, so a following pass does not mistake the
  // saved text for an outside edit.
  EXPECT_EQ(q(fmt::format("SELECT value FROM settings WHERE key = 'brief_file:{}'", a)),
            quorvella_core::store::hash("y"));
}

TEST_F(BriefVersions, UndoTwiceRoundTripsAndSkipsFrameVersions) {
  auto f = brief_film();
  EXPECT_EQ(said(context::undo_brief(db(), f)), "Nothing to undo");
  ASSERT_EQ(save(f, "A"), "succeeded");
  // A single version has nothing before it to go back to.
  EXPECT_EQ(said(context::undo_brief(db(), f)), "Nothing to undo");
  ASSERT_EQ(save(f, "B"), "succeeded");
  ASSERT_EQ(save(f, "framed", "assistant", std::string("Frame 16:9")), "succeeded");
  // The frame version is skipped, so B counts as current and Undo goes to A. Undo itself records a
  // version, so the next one steps from that A back to B.
  EXPECT_EQ(said(context::undo_brief(db(), f)), "succeeded");
  EXPECT_EQ(file(f), "A");
  EXPECT_EQ(said(context::undo_brief(db(), f)), "succeeded");
  EXPECT_EQ(file(f), "B");
  auto history = context::brief_history(db(), f).value();
  // A, B and the two Undo versions; the frame version is stored but left out of the history.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].note, "Undo");
  for (const auto& v : history) EXPECT_NE(v.note, "Frame 16:9");
  // The hidden version still counts as the newest.
  ASSERT_EQ(save(f, "framed again", "assistant", std::string("Frame 16:9")), "succeeded");
  EXPECT_TRUE(context::newest_is(db(), f, context::read(db(), brief_of(f)).value()).value());
}

TEST_F(BriefVersions, AnOldLoadedHashSavesOnlyOverRecordedVersions) {
  auto f = brief_film();
  ASSERT_EQ(save(f, "A"), "succeeded");
  ASSERT_EQ(save(f, "B", "assistant"), "succeeded");
  // The loaded hash is one version behind, but the disk holds B, which is recorded, so saving C
  // over it loses nothing.
  EXPECT_EQ(save(f, "C", "you", std::nullopt, quorvella_core::store::hash("A")), "succeeded");
  EXPECT_EQ(file(f), "C");
  put(f, "typed elsewhere");
  const auto rows = versions(f);
  // The loaded hash matches the newest version this time, yet the text on disk is in no version
  // and would be gone after a write, so the save is refused.
  EXPECT_EQ(save(f, "D", "you", std::nullopt, quorvella_core::store::hash("C")), changed);
  EXPECT_EQ(file(f), "typed elsewhere");
  EXPECT_EQ(versions(f), rows) << "a refused save records nothing";
}

TEST_F(BriefVersions, HistoryCapsAtFiftyAndShowsYou) {
  auto f = brief_film();
  in_account(f);
  sql("INSERT INTO settings (key, value) VALUES ('user_id', 'u1')");
  ASSERT_TRUE(quorvella_core::repo::settings::set_user_setting(db(), "display_name", "Ada"));
  // 52 versions here and two more below make 54, enough to pass the limit of 50.
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(context::record_version(db(), f, fmt::format("t{}", i), "Bo", std::nullopt, std::nullopt));
  ASSERT_EQ(save(f, "mine"), "succeeded");
  // Recorded without an author id, so only the display name can link it to this person.
  ASSERT_TRUE(context::record_version(db(), f, "by name", "Ada", std::nullopt, std::nullopt));
  auto history = context::brief_history(db(), f).value();
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history[0].author, "you") << "same display name, no author id";
  EXPECT_EQ(history[1].author, "you") << "same author id";
  EXPECT_EQ(history[2].author, "Bo");
  // The row holds the real name and id, although the save was given "you"; "you" appears only when
  // the history is read by the same person.
  EXPECT_EQ(q(fmt::format("SELECT author || '|' || author_id FROM brief_versions WHERE text = 'mine'")), "Ada|u1");
  EXPECT_EQ(history[1].chars, 4);
}

TEST_F(BriefVersions, KeepBeneathPutsTheFileBackOnTop) {
  auto f = brief_film();
  ASSERT_EQ(save(f, "current"), "succeeded");
  // A recognisable time, to show later that the copy put back on top keeps the time of the version
  // it repeats.
  sql(fmt::format("UPDATE brief_versions SET created_at = 'old' WHERE project_id = '{}'", f));
  // The draft differs from the current text only in outer whitespace, so it is not recorded.
  ASSERT_TRUE(context::keep_beneath(db(), f, "  current\n", "assistant", std::nullopt));
  EXPECT_EQ(versions(f), "1|you|-|current");
  // The draft goes in as seq 2 and the current text is repeated as seq 3, so the newest version
  // still matches the file and Undo leads to the draft.
  ASSERT_TRUE(context::keep_beneath(db(), f, "draft", "assistant", std::string("Draft")));
  EXPECT_EQ(versions(f), "3|you|-|current,2|assistant|Draft|draft,1|you|-|current");
  EXPECT_EQ(q(fmt::format("SELECT created_at FROM brief_versions WHERE project_id = '{}' AND seq = 3", f)), "old");
  EXPECT_EQ(file(f), "current");
  EXPECT_EQ(said(context::undo_brief(db(), f)), "succeeded");
  EXPECT_EQ(file(f), "draft");

  // With the folder gone nothing is recorded.
  auto gone = brief_film();
  ASSERT_EQ(save(gone, "kept"), "succeeded");
  fs::remove_all(brief_of(gone).parent_path());
  // The call succeeds without recording: with no readable file there is no current text to put
  // back above the draft.
  ASSERT_TRUE(context::keep_beneath(db(), gone, "draft", "assistant", std::nullopt));
  EXPECT_EQ(versions(gone), "1|you|-|kept");
}

TEST_F(BriefVersions, AVersionThatCantBeRecordedPutsBackTheBytes) {
  auto f = brief_film();
  // An invalid UTF-8 byte and a CRLF, so restoring from decoded or normalised text would not give
  // the same bytes.
  const std::string bytes = "caf\xff notes\r\n";
  put(f, bytes);
  owned_by(f, mine());
  ASSERT_EQ(save(f, "first", "you", std::nullopt, quorvella_core::store::hash(bytes)), "succeeded");
  put(f, bytes);
  // The trigger makes each insert into brief_versions fail, so the save cannot complete and has to
  // put the file back as it was.
  sql("CREATE TRIGGER refuse_versions BEFORE INSERT ON brief_versions BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_NE(save(f, "second", "you", std::nullopt, quorvella_core::store::hash(bytes)), "succeeded");
  EXPECT_EQ(file(f), bytes);
}

TEST_F(BriefVersions, ViewersAndOthersOwnersAreRefused) {
  auto v = brief_film();
  in_account(v, "viewer");
  EXPECT_EQ(save(v, "x"), "You can view this film");
  auto theirs = brief_film();
  put(theirs, "theirs");
  owned_by(theirs, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(save(theirs, "x"), "Only people with Development access change the Brief");
  // Refused before anything is recorded: not even the text found on disk gets a "before" version.
  EXPECT_EQ(versions(theirs), "");
}

}  // namespace

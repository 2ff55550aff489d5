// The Brief and the context file on a real core: when reading plans the first draft, saves that
// meet a change made through the program or outside it, and the context operations by kind of film.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/brief.hpp"
#include "core/api/files.hpp"
#include "core/context/versions.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
using quorvella_test::Facade;
using V = std::vector<std::string>;

using quorvella_test::said;

// Gives each test one film with its own folder, the path of that film's context file, and a
// listener on the core's hub. The film starts outside any account; a test calls share to give it a
// role.
class BriefOps : public Facade {
 protected:
  BriefOps() : f(film()), brief(dir / f.id / "context.md") { fs::create_directories(dir / f.id); }

  // Writes a file and adds it to the film through the API, with library deciding whether it lands
  // in the library. A failed ASSERT leaves this helper only, and the calling test carries on.
  void add_doc(const std::string& name, bool library) {
    quorvella_test::write_file(dir / name, "a script");
    auto added =
        quorvella_test::as_you(rt, api::add_files(core, rt.blocking(), f.id, {(dir / name).string()}, library));
    ASSERT_TRUE(added) << added.error().text;
  }
  // The film's history, oldest first, as text:note pairs such as "one:,two:Undo". IFNULL is needed
  // because joining a NULL note with || would make the whole pair NULL.
  std::string versions() const {
    return q(
        fmt::format("SELECT text || ':' || IFNULL(note, '') FROM brief_versions WHERE project_id = '{}' ORDER BY "
                    "seq",
                    f.id));
  }

  // Must stay declared before brief: members are initialised in declaration order, and brief's
  // path is built from f.id.
  quorvella_test::Film f;
  fs::path brief;
  quorvella_test::Heard heard{core.hub};
};

TEST_F(BriefOps, ReadingAnEmptyBriefPlansItsFirstDraftOnlyWhenItCanBeWritten) {
  // A file added outside the library is not enough to draft from, so the read below plans nothing
  // although the Brief is empty and editable.
  add_doc("notes.txt", false);
  auto empty = api::get_brief(core, f.id);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_FALSE(empty.value().drafting);
  EXPECT_TRUE(empty.value().editable);
  EXPECT_TRUE(assistant->planned().empty());

  add_doc("script.txt", true);
  // The baseline is taken after the add, so that a draft planned by the adding itself is not
  // counted against the reads that follow.
  const auto planned_by_adding = assistant->planned().size();
  // A viewer could not write the draft, so the read plans none. The same read as an editor plans
  // exactly one.
  share(f.id, "viewer");
  EXPECT_FALSE(api::get_brief(core, f.id).value().drafting);
  EXPECT_EQ(assistant->planned().size(), planned_by_adding);
  share(f.id, "editor");
  auto drafting = api::get_brief(core, f.id);
  ASSERT_TRUE(drafting);
  EXPECT_TRUE(drafting.value().drafting);
  EXPECT_EQ(assistant->planned().size(), planned_by_adding + 1);
  // While the draft runs, and once the Brief has a history, reading plans nothing.
  assistant->set_drafting(f.id, true);
  EXPECT_TRUE(api::get_brief(core, f.id).value().drafting);
  assistant->set_drafting(f.id, false);
  // Blank text still records a version. The Brief then has a history, so reading plans no draft
  // even though there are no words in it.
  ASSERT_TRUE(api::save_brief(core, f.id, " \n", std::nullopt));
  EXPECT_FALSE(api::get_brief(core, f.id).value().drafting);
  EXPECT_EQ(assistant->planned().size(), planned_by_adding + 1);
}

TEST_F(BriefOps, WhenNoDraftIsMadeTheBriefIsNotDraftingAndAskingForOneFails) {
  assistant->stop_drafting();
  // This script would normally set a draft going on read. With drafting stopped, the read has to
  // succeed and report drafting as false, or a window would wait for a draft that is not coming.
  add_doc("script.txt", true);
  auto read = api::get_brief(core, f.id);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read.value().drafting);
  quorvella_test::LogCapture log;
  // Reading hides the missing draft, but asking for one outright reports the failure.
  EXPECT_EQ(said(api::draft_brief(core, f.id)), "Something went wrong. Try again.");
  EXPECT_FALSE(api::get_brief(core, f.id).value().drafting);
}

TEST_F(BriefOps, AVersionThatIsNotRecordedLeavesTheFileAsItWas) {
  ASSERT_TRUE(api::save_brief(core, f.id, "one", std::nullopt));
  // Makes each insert into brief_versions abort, so the save fails at the point where its version
  // is recorded.
  sql("CREATE TRIGGER refuse_versions BEFORE INSERT ON brief_versions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  quorvella_test::LogCapture log;
  EXPECT_EQ(said(api::save_brief(core, f.id, "two", std::nullopt)), "Something went wrong. Try again.");
  // The file must still hold "one". If "two" stayed there without a version, the next save would
  // take it for an outside edit.
  EXPECT_EQ(quorvella_test::read_file(brief), "one");
  EXPECT_EQ(versions(), "one:");
}

TEST_F(BriefOps, TheHistoryReadsOnAReaderWhileThisThreadHoldsTheWriter) {
  ASSERT_TRUE(api::save_brief(core, f.id, "one", std::nullopt));
  // The connection is kept until the test ends, so both reads below run while this same thread
  // holds it.
  auto held = core.db.conn();
  auto history = quorvella_core::context::brief_history(core.db, f.id);
  ASSERT_TRUE(history) << history.error().to_string();
  EXPECT_EQ(history.value().size(), 1u);
  auto newest = quorvella_core::context::newest_text(core.db, f.id);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest.value(), "one");
}

TEST_F(BriefOps, AStaleHashPassesAfterTheProgramsOwnVersionButNotAfterAnOutsideEdit) {
  auto first = api::save_brief(core, f.id, "one", std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  // The hash of "one". It is sent twice below, the second time when the file already holds "two".
  const auto loaded = first.value().hash;
  EXPECT_EQ(heard.lines(), V{"project_context_changed " + f.id});
  ASSERT_TRUE(api::save_brief(core, f.id, "two", loaded));
  // The hash is stale, but what replaced "one" is a version the program recorded itself, so
  // nothing can be lost: "two" stays in the history and the save goes through.
  auto stale = api::save_brief(core, f.id, "three", loaded);
  ASSERT_TRUE(stale) << stale.error().text;
  EXPECT_EQ(quorvella_test::read_file(brief), "three");
  EXPECT_EQ(stale.value().history.size(), 3u);

  // Written around the program, so this text is in no version. Overwriting it would lose it, and
  // even the newest hash is refused.
  quorvella_test::write_file(brief, "outside");
  EXPECT_EQ(said(api::save_brief(core, f.id, "four", stale.value().hash)),
            "The context file changed since you opened it. Reloaded; your text is kept on the side.");
  EXPECT_EQ(quorvella_test::read_file(brief), "outside");
  EXPECT_EQ(versions(), "one:,two:,three:");

  // Puts the newest recorded text back, so the undo starts from a file that agrees with the
  // history.
  quorvella_test::write_file(brief, "three");
  auto undone = api::undo_brief(core, f.id);
  ASSERT_TRUE(undone) << undone.error().text;
  EXPECT_EQ(undone.value().text, "two");
  // Undo adds a version instead of removing one: the second text comes back as a fourth entry,
  // noted "Undo".
  EXPECT_EQ(versions(), "one:,two:,three:,two:Undo");
  const auto other = film("Other");
  fs::create_directories(dir / other.id);
  // With a single version there is no earlier text to return to.
  ASSERT_TRUE(api::save_brief(core, other.id, "only", std::nullopt));
  EXPECT_EQ(said(api::undo_brief(core, other.id)), "Nothing to undo");
  EXPECT_EQ(said(api::draft_brief(core, other.id)), "Add the script or treatment to Files first");
}

TEST_F(BriefOps, TheContextFileByKindOfFilm) {
  // Only on this computer: the file alone, no version, no event.
  auto saved = api::context_save(core, f.id, "local words", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_TRUE(saved.value().editable);
  EXPECT_EQ(versions(), "");
  EXPECT_EQ(said(api::context_create(core, f.id, "again")), "A context file already exists there. Attach it instead.");
  EXPECT_EQ(said(api::context_take_ownership(core, f.id)), "This context file already has an owner");
  EXPECT_TRUE(heard.lines().empty());

  const fs::path elsewhere = dir / "elsewhere.md";
  quorvella_test::write_file(elsewhere, "theirs");
  // Only a full path is stored: a relative or empty one would be resolved against the
  // program's working folder.
  const std::string stored = q(fmt::format("SELECT IFNULL(context_path, '') FROM projects WHERE id = '{}'", f.id));
  // The tilde is a shell shorthand and not a full path, so it is refused like the relative ones.
  for (const std::string bad : {"", "elsewhere.md", "./elsewhere.md", "~/elsewhere.md"}) {
    EXPECT_EQ(said(api::context_set_path(core, f.id, bad)), "Choose a file on this computer") << bad;
  }
  // A refused path must leave the stored one as it was, whichever of the four was tried.
  EXPECT_EQ(q(fmt::format("SELECT IFNULL(context_path, '') FROM projects WHERE id = '{}'", f.id)), stored);
  auto attached = api::context_set_path(core, f.id, elsewhere.string());
  ASSERT_TRUE(attached) << attached.error().text;
  EXPECT_EQ(attached.value().text, "theirs");
  // Attaching a file lets the film read it but not write it. The save below carries the current
  // hash and is still refused, because ownership and not staleness is what stops it.
  EXPECT_FALSE(attached.value().editable);
  EXPECT_EQ(said(api::context_save(core, f.id, "mine", attached.value().hash)),
            "Only the context owner can edit this file");
  auto owned = api::context_take_ownership(core, f.id);
  ASSERT_TRUE(owned) << owned.error().text;
  EXPECT_TRUE(owned.value().editable);
  auto read = api::context_read(core, f.id);
  ASSERT_TRUE(read);
  // Taking ownership keeps the attached file; the film does not fall back to the one in its own
  // folder.
  EXPECT_EQ(read.value().path, elsewhere.string());

  // In an account: a version, announced; the file stays with the film.
  const auto g = film("Shared");
  fs::create_directories(dir / g.id);
  share(g.id, std::nullopt);
  ASSERT_TRUE(api::context_save(core, g.id, "shared words", std::nullopt));
  EXPECT_EQ(q(fmt::format("SELECT text FROM brief_versions WHERE project_id = '{}'", g.id)), "shared words");
  EXPECT_EQ(heard.lines(), V{"project_context_changed " + g.id});
  EXPECT_EQ(said(api::context_create(core, g.id, "more")), "This film already has a Brief");
  EXPECT_EQ(said(api::context_set_path(core, g.id, elsewhere.string())), "This film's Brief stays with the film");
  // The path is relative, yet the answer is about the kind of film, so that check comes before the
  // one on the path. As a viewer, further down, the same call answers with the role, which comes
  // before both.
  EXPECT_EQ(said(api::context_set_path(core, g.id, "relative.md")), "This film's Brief stays with the film");
  EXPECT_EQ(said(api::context_take_ownership(core, g.id)), "ok");
  share(g.id, "viewer");
  EXPECT_EQ(said(api::context_save(core, g.id, "x", std::nullopt)), "You can view this film");
  EXPECT_EQ(said(api::context_set_path(core, g.id, "relative.md")), "You can view this film");
  EXPECT_EQ(said(api::draft_brief(core, g.id)), "You can view this film");
}

// The film is in no account, so its saves record no versions and a stale hash has no history to
// excuse it. Checking the hash and writing the file have to be one step: if two threads could both
// check before either wrote, more than one would answer "written".
TEST_F(BriefOps, SavesSentTogetherWithOneLoadedHashWriteOnce) {
  auto first = api::context_save(core, f.id, "start", std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  const auto loaded = first.value().hash;
  // Sized before the threads start, so each writes its own element and the vector is not resized
  // under them.
  std::vector<std::string> answers(8);
  {
    // The inner scope joins the threads when the vector is destroyed, so the answers are complete
    // before they are counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        auto saved = api::context_save(core, f.id, fmt::format("text {}", i), loaded);
        answers[i] = saved ? "written" : saved.error().text;
      });
    }
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "written"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       "The context file changed since you opened it. Reloaded; your text is kept on the side."),
            7);
}

}  // namespace

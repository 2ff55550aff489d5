// Documents on a real core: adding several paths that stop at a failure, who may change the
// library, and the path of a document that may have to come from the cloud first.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/files.hpp"
#include "core/context/file.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"

namespace {

namespace api = quorvella_core::api;
namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using quorvella_test::Facade;
using V = std::vector<std::string>;

using quorvella_test::said;

// Adds, keeps, renames, deletes and locates a film's documents, checking the rows, the events and
// the drafts planned by the assistant. The add helper runs under "you" and takes documents either
// into the library or as attachments; names shows which, as "a.txt:1" for the library and
// "c.txt:0" for an attachment. Two records behave differently and the counts depend on it: reading
// heard.lines() empties it, while assistant->planned() keeps growing through a test.
class DocumentOps : public Facade {
 protected:
  DocumentOps() : f(film()) { fs::create_directories(dir / f.id); }

  api::Answer<std::vector<quorvella_core::files::ProjectFile>> add(V paths, bool library = true) {
    return quorvella_test::as_you(rt, api::add_files(core, rt.blocking(), f.id, std::move(paths), library));
  }
  std::string doc(const std::string& name, const std::string& text) {
    const fs::path p = dir / name;
    quorvella_test::write_file(p, text);
    return p.string();
  }
  std::string names() const { return q("SELECT name || ':' || in_project FROM live_project_files ORDER BY name"); }

  quorvella_test::Film f;
  quorvella_test::Heard heard{core.hub};
};

TEST_F(DocumentOps, AddingStopsAtAFailedPathKeepingTheEarlierDocumentsUnannounced) {
  fs::create_directories(dir / "b");
  const std::string a = doc("a.txt", "first"), c = doc("c.txt", "third");
  // The failing path is in the middle, so one document is already stored and one is not yet tried.
  // The error begins with the name of the path that failed.
  EXPECT_EQ(said(add({a, (dir / "b").string(), c})), "b: That's a folder, not a file");
  EXPECT_EQ(names(), "a.txt:1");
  EXPECT_TRUE(heard.lines().empty());
  EXPECT_TRUE(assistant->planned().empty());

  // Failing first: nothing reached the library, nothing is announced.
  EXPECT_EQ(said(add({(dir / "nope.txt").string(), c})), "nope.txt: That file can't be opened");
  EXPECT_TRUE(heard.lines().empty());
  // Attachments change no library.
  auto attached = add({c}, false);
  ASSERT_TRUE(attached) << attached.error().text;
  EXPECT_EQ(names(), "a.txt:1,c.txt:0");
  EXPECT_TRUE(heard.lines().empty());
  // An empty list with the library flag still set succeeds, and this is the call that announces:
  // one event and one planned draft, although it adds nothing itself.
  auto none = add({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(heard.lines(), V{"project_context_changed " + f.id});
  EXPECT_EQ(assistant->planned(), V{f.id});

  auto listed = api::list_files(core, f.id);
  ASSERT_TRUE(listed);
  // The attachment is not listed until keep_file takes it into the library; then the list goes
  // from 1 to 2.
  ASSERT_EQ(listed.value().size(), 1u);
  ASSERT_TRUE(api::keep_file(core, f.id, attached.value()[0].id));
  EXPECT_EQ(api::list_files(core, f.id).value().size(), 2u);
  // The spaces around the name and the slash in it are dropped, so " C/d " becomes "Cd" with its
  // capital kept.
  auto renamed = api::rename_file(core, f.id, attached.value()[0].id, " C/d ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed.value().name, "Cd");
  ASSERT_TRUE(api::delete_file(core, f.id, attached.value()[0].id));
  EXPECT_EQ(names(), "a.txt:1");
  // Renaming plans no draft.
  EXPECT_EQ(heard.lines().size(), 3u);
  // Keeping, renaming and deleting give the 3 events heard since the last read. The plans are
  // counted from the start of the test: 1 from the empty add, then 1 each for keeping and
  // deleting.
  EXPECT_EQ(assistant->planned().size(), 3u);
}

TEST_F(DocumentOps, WhoMayChangeTheLibrary) {
  const std::string a = doc("a.txt", "words");
  auto kept = add({a});
  ASSERT_TRUE(kept);
  const std::string id = kept.value()[0].id;
  auto attachment = add({doc("b.txt", "more")}, false);
  ASSERT_TRUE(attachment);
  const std::string att = attachment.value()[0].id;
  // Both documents are made while this install may still change the library; their events are
  // dropped so that the loop can expect silence.
  heard.lines();

  const fs::path brief = dir / f.id / "context.md";
  quorvella_test::write_file(brief, "brief");
  // The owner file beside the Brief names another install, which takes Development access from
  // this one while the film is only local.
  quorvella_test::write_file(quorvella_core::context::owner_path(brief),
                             quorvella_core::context::owner_text({"another-install", "Bo", "x"}));
  struct Case {
    std::optional<std::string> role;  // none: the film only on this computer, its Brief owned elsewhere
    std::string library, attach, keep, rename, remove;
  };
  // The order of the rows matters: sharing gives the film a role that is not taken back, so the
  // row without one has to run first. In that row attaching is still allowed, while a viewer is
  // refused even that.
  const std::vector<Case> cases{
      {std::nullopt, "Only people with Development access add project files", "ok",
       "Only people with Development access add project files",
       "Only people with Development access rename project files",
       "Only people with Development access remove project files"},
      {"viewer", "You can view this film", "You can view this film", "You can view this film", "You can view this film",
       "You can view this film"},
  };
  for (const auto& c : cases) {
    if (c.role) share(f.id, *c.role);
    EXPECT_EQ(said(add({a})), c.library);
    EXPECT_EQ(said(add({a}, false)), c.attach);
    EXPECT_EQ(said(api::keep_file(core, f.id, att)), c.keep);
    EXPECT_EQ(said(api::rename_file(core, f.id, id, "x")), c.rename);
    EXPECT_EQ(said(api::delete_file(core, f.id, id)), c.remove);
    EXPECT_TRUE(heard.lines().empty());
  }
  share(f.id, "editor");
  EXPECT_EQ(said(api::rename_file(core, f.id, id, "x.txt")), "ok");
  // An editor passes the access rule, so this refusal is about the unknown id.
  EXPECT_EQ(said(api::delete_file(core, f.id, "fil_nope")), "That file isn't in this project");
}

TEST_F(DocumentOps, APathIsAnsweredWhenTheFileIsHereOrArrives) {
  auto kept = add({doc("a.txt", "words")});
  ASSERT_TRUE(kept);
  const auto& file = kept.value()[0];
  auto path = api::file_path(core, f.id, file.id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path.value(), file.path);
  // The document exists but in another film, and the answer is the same as for an unknown id.
  EXPECT_EQ(said(api::file_path(core, film("B").id, file.id)), "That file isn't in this project");

  fs::remove(file.path);
  // The film is still only local, so there is nowhere to fetch from and the person is asked to add
  // the file again.
  EXPECT_EQ(said(api::file_path(core, f.id, file.id)), "That file is missing. Add it again.");
  share(f.id, "editor");
  auto media = with_media();
  const std::string rel = fs::relative(file.path, dir / f.id).string();
  // The text differs from the "words" first added, so reading it back proves that the file was
  // brought by the media engine and is not the old copy.
  media->knows(file.path, {f.id, blobs::File{rel}, "words again", std::chrono::milliseconds(20)});
  auto brought = api::file_path(core, f.id, file.id);
  ASSERT_TRUE(brought) << brought.error().text;
  EXPECT_EQ(quorvella_test::read_file(file.path), "words again");
  fs::remove(file.path);
  media->knows(file.path, {f.id, blobs::File{rel}, "", std::chrono::milliseconds(0), true});
  // For a shared film a file that does not arrive is reported as not here yet, which differs from
  // the missing file of a local one.
  EXPECT_EQ(said(api::file_path(core, f.id, file.id)), "That file isn't on this computer yet. Try again in a moment.");
}

}  // namespace

// The folder tree: display order, picture counts, assignees, the active scene, and creating,
// renaming and ordering scenes and kind folders.
#include "core/repo/scenes.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/command.hpp"

namespace {

using quorvella_test::refusal;

namespace db = quorvella_core::db;
namespace scenes = quorvella_core::repo::scenes;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_test::at;

// The two readers turn a project's folder list into plain strings, so one comparison checks a
// whole order. bare_film gives a test a project that holds no folders but the ones it inserts, so
// positions and codes start from a known state.
class Scenes : public quorvella_test::Repo {
 protected:
  // Codes of every listed folder, in list order. A failed listing is reported as a test failure
  // and gives an empty vector; the error text is built only when the expectation fails.
  std::vector<std::string> codes(const std::string& project) const {
    auto list = scenes::list_scenes(db(), project);
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> out;
    if (list) {
      for (const auto& s : list.value()) out.push_back(s.code);
    }
    return out;
  }
  // Only the folders of kind "scene", each written with its stored position, such as "S10:1".
  // Comparing these checks the sort order and the saved numbers together.
  std::vector<std::string> scene_codes(const std::string& project) const {
    auto list = scenes::list_scenes(db(), project).value();
    std::vector<std::string> out;
    for (const auto& s : list) {
      if (s.kind == "scene") out.push_back(fmt::format("{}:{}", s.code, s.position));
    }
    return out;
  }
  // The project without the folders film creation makes.
  std::string bare_film() {
    // The rows are deleted outright instead of being given a deleted_at. Deleted scenes still hold
    // positions and move with the others, so leftovers of that sort could disturb the ordering
    // tests.
    auto f = film();
    sql(fmt::format("DELETE FROM scenes WHERE project_id = '{}'", f.id));
    return f.id;
  }
};

// Scenes come first, then kind folders, then assets, then variants. Assets and variants are not
// grouped under their parent: "First" and "Late" belong to Zed, yet mira's "Early" sits between
// them.
TEST_F(Scenes, FoldersListInRankThenTheirOwnOrder) {
  auto p = bare_film();
  // These all have position 0, so the code decides, with its digits read as a number: S2 comes
  // before S10, and S10A follows S10.
  for (const char* code : {"S10A", "S2", "S10", "S1"}) folder(p, "scene", code);
  auto props = folder(p, "prop", "Props", std::nullopt, 2, at(1));
  auto chars = folder(p, "character", "Characters", std::nullopt, 1, at(2));
  folder(p, "k_vehicles", "Vehicles", std::nullopt, 2, at(0));  // same position as Props, made earlier
  auto zed = folder(p, "asset", "Zed", props);
  // The lower-case name shows that case is ignored among assets. In byte order "mira" would come
  // after "Zed".
  auto mira = folder(p, "asset", "mira", chars);
  folder(p, "asset", "Adam", chars);
  folder(p, "variant", "Late", zed, 0, at(5));
  folder(p, "variant", "Early", mira, 0, at(4));
  // Position is compared before creation time: -1 puts this variant ahead of the two at 0,
  // although it was made last. Those two then follow their times, at(4) before at(5).
  folder(p, "variant", "First", zed, -1, at(9));
  EXPECT_EQ(codes(p), (std::vector<std::string>{"S1", "S2", "S10", "S10A", "Characters", "Vehicles", "Props", "Adam",
                                                "mira", "Zed", "First", "Early", "Late"}));

  // Once ordered, position wins over the code; an unordered scene still comes first.
  sql(
      fmt::format("UPDATE scenes SET position = CASE code WHEN 'S1' THEN 3 WHEN 'S2' THEN 2 WHEN 'S10' THEN 1 "
                  "ELSE 0 END WHERE project_id = '{}' AND kind = 'scene'",
                  p));
  // S10A gets 0 from the ELSE branch and so leads, while the other three come out in the reverse
  // of their code order.
  EXPECT_EQ(scene_codes(p), (std::vector<std::string>{"S10A:0", "S10:1", "S2:2", "S1:3"}));
}

// Four pictures go into S01 and two of them count. One is left out because its run is hidden,
// another because it is hidden itself.
TEST_F(Scenes, AFolderCountsOnlyItsOwnVisiblePictures) {
  auto f = film();
  auto asset = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Old", asset);
  auto r = run(f.id, f.s01);
  auto hidden_run = run(f.id, f.s01);
  // Only the run is marked here. Its picture keeps an empty hidden_at, so the count has to look at
  // the run as well as the image.
  sql(fmt::format("UPDATE runs SET hidden_at = 'x' WHERE id = '{}'", hidden_run));
  image(f.id, r, f.s01);
  image(f.id, r, f.s01);
  image(f.id, hidden_run, f.s01);
  // The inner image() call inserts the picture first, and the id it returns is then used to hide
  // it.
  sql(fmt::format("UPDATE images SET hidden_at = 'x' WHERE id = '{}'", image(f.id, r, f.s01)));
  // The run was started in S01 but the picture is filed in the variant. It counts where it is
  // filed, not where its run belongs.
  image(f.id, r, variant);
  auto count = [&](const std::string& id) { return scenes::get_scene(db(), f.id, id).value().image_count; };
  EXPECT_EQ(count(f.s01), 2);
  EXPECT_EQ(count(asset), 0);  // its variant's pictures are the variant's
  EXPECT_EQ(count(variant), 1);
}

TEST_F(Scenes, AssigneesAreCompletedWithWhetherItIsYouAndTheirPhoto) {
  auto f = film();
  const std::string person = "0123abcd-0000-4000-8000-00000000beef";
  auto s2 = folder(f.id, "scene", "S02");
  auto s3 = folder(f.id, "scene", "S03");
  sql(fmt::format("UPDATE scenes SET assignee_id = 'local', assignee_name = 'Me' WHERE id = '{}'", f.s01));
  // With no stored name the assignee is still returned, and the name reads as empty text.
  sql(fmt::format("UPDATE scenes SET assignee_id = '{}', assignee_name = NULL WHERE id = '{}'", person, s2));
  // A name that isn't text shows as the empty name; the folder is still listed.
  auto s4 = folder(f.id, "scene", "S04");
  sql("DROP TRIGGER sync_scenes_au");  // the capture would refuse the bytes
  sql(fmt::format("UPDATE scenes SET assignee_id = '{}', assignee_name = X'00ff' WHERE id = '{}'", person, s4));
  std::filesystem::create_directories(dir / "people");
  quorvella_test::write_file(dir / "people" / (person + ".img"), "jpeg");
  // A photo file for "local" exists on purpose. The missing photo_url below therefore comes from
  // the id and not from a missing file.
  quorvella_test::write_file(dir / "people" / "local.img", "jpeg");

  auto list = scenes::list_scenes(db(), f.id).value();
  // Scenes head the list in code order, so indexes 0 to 3 are S01 to S04. Both optionals must be
  // set before the lines below look inside them.
  ASSERT_TRUE(list[0].assignee && list[1].assignee);
  EXPECT_TRUE(list[0].assignee->you);                    // "local" while nobody is signed in
  EXPECT_EQ(list[0].assignee->photo_url, std::nullopt);  // "local" never names a photo
  EXPECT_FALSE(list[1].assignee->you);
  EXPECT_EQ(list[1].assignee->name, "");
  EXPECT_EQ(list[1].assignee->photo_url, fmt::format("quorvella://localhost/people/{}/photo", person));
  // S03 was never assigned, so it has no assignee at all, which differs from an assignee with an
  // empty name.
  EXPECT_FALSE(list[2].assignee);
  EXPECT_EQ(list[2].id, s3);
  ASSERT_EQ(list[3].id, s4);
  ASSERT_TRUE(list[3].assignee);
  EXPECT_EQ(list[3].assignee->name, "");
}

TEST_F(Scenes, TheActiveSceneFallsBackToTheFirstWhenItsFolderHasGone) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  // Nothing has been chosen yet, so the first scene is the answer.
  EXPECT_EQ(scenes::active_scene(db(), f.id).value()->id, f.s01);
  ASSERT_TRUE(scenes::set_active_scene(db(), f.id, s2));
  EXPECT_EQ(scenes::active_scene(db(), f.id).value()->id, s2);
  // The row is marked directly in SQL and the stored choice is left alone. The fallback must
  // therefore happen when the active scene is read.
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", s2));
  EXPECT_EQ(scenes::active_scene(db(), f.id).value()->id, f.s01);
  EXPECT_EQ(refusal(scenes::set_active_scene(db(), f.id, s2).error()), "That scene isn't in this project anymore");
  // An unknown project is a successful read that holds no scene, not an error.
  EXPECT_EQ(scenes::active_scene(db(), "prj_none").value(), std::nullopt);
}

// The location and the look have wording of their own. A "k_" kind takes its role from its name,
// trimmed and in lower case with one final "s" dropped: "  Props " gives "a prop". A lone "S"
// stays "a s", since dropping the letter would leave nothing.
TEST_F(Scenes, KindRoles) {
  struct Case {
    const char* kind;
    const char* name;
    const char* role;
  };
  for (Case c : {Case{"character", "Characters", "a character"},
                 {"location", "Locations", "the location"},
                 {"prop", "Props", "a prop"},
                 {"look", "Looks", "the look (palette, light and rendering only)"},
                 {"k_vehicles", "Vehicles", "a vehicle"},
                 {"k_props", "  Props ", "a prop"},
                 {"k_s", "S", "a s"},
                 {"k_gear", "Gear", "a gear"}}) {
    EXPECT_EQ(scenes::kind_role(c.kind, c.name), c.role) << c.name;
  }
}

TEST_F(Scenes, CodesAndTitlesAreCleanedOrRefused) {
  struct Case {
    std::string in;
    std::string out;  // or the refusal
  };
  // Inner runs of whitespace shrink to one space, and a code left blank by cleaning is refused
  // like an empty one. The accented code is longer than 16 bytes in UTF-8 but passes, because the
  // limit counts characters.
  for (const Case& c : {Case{"  S01   A \t", "S01 A"},
                        {"", "Give the scene a code, like S01"},
                        {" \n ", "Give the scene a code, like S01"},
                        {std::string(16, 'x'), std::string(16, 'x')},
                        {std::string(17, 'x'), "Scene codes are at most 16 characters"},
                        {"ééééééééééééééé", "ééééééééééééééé"}}) {
    auto r = scenes::clean_code(c.in);
    // One string serves both outcomes: the cleaned value on success, the refusal text otherwise.
    EXPECT_EQ(r ? r.value() : refusal(r.error()), c.out) << c.in;
  }
  // Titles are looser than codes. Only the ends are trimmed, inner spaces stay as typed, and an
  // empty title is accepted.
  for (const Case& c : {Case{"  Night   falls ", "Night   falls"},
                        {"", ""},
                        {std::string(80, 't'), std::string(80, 't')},
                        {std::string(81, 't'), "Scene names are at most 80 characters"}}) {
    auto r = scenes::clean_title(c.in);
    EXPECT_EQ(r ? r.value() : refusal(r.error()), c.out) << c.in;
  }
}

TEST_F(Scenes, TheNextCodeFollowsTheHighestNumberAndSkipsTakenCodes) {
  struct Case {
    std::vector<const char*> scenes;
    const char* kind_folder;
    const char* next;
  };
  // Letters after the number are ignored, so S03A counts as 3 and S04 is next. A lower-case "s12"
  // counts too, codes without a number don't, and the oversized number is passed over, which gives
  // S13. In the last case S04 would be next, but a kind folder holds "s04", so S05 is given.
  for (const Case& c :
       {Case{{"S01", "S02", "S03A"}, nullptr, "S04"}, Case{{"S9", "S10"}, nullptr, "S11"}, Case{{}, nullptr, "S01"},
        Case{{"Intro", "Outro"}, nullptr, "S01"}, Case{{"s12", "S04B", "S99999999999"}, nullptr, "S13"},
        Case{{"S01", "S02", "S03"}, "s04", "S05"}}) {
    // Each case gets its own project, so codes from an earlier row can't raise the number.
    auto p = bare_film();
    for (const char* code : c.scenes) folder(p, "scene", code);
    if (c.kind_folder) folder(p, "k_x", c.kind_folder);
    EXPECT_EQ(scenes::next_scene_code(db(), p).value(), c.next) << c.next;
  }
}

TEST_F(Scenes, ANewSceneTakesItsPlaceInAnOrderedFilm) {
  auto f = film();
  auto unordered = scenes::create_scene(db(), f.id, "S05", "");
  ASSERT_TRUE(unordered) << unordered.error().to_string();
  // While every scene is at 0 the film is unordered, so the new scene also gets 0 and the code
  // alone places it.
  EXPECT_EQ(unordered.value().position, 0);
  EXPECT_EQ(scene_codes(f.id), (std::vector<std::string>{"S01:0", "S05:0"}));

  auto p = bare_film();
  folder(p, "scene", "S01", std::nullopt, 1);
  folder(p, "scene", "S03", std::nullopt, 2);
  folder(p, "scene", "S02", std::nullopt, 3);
  // A deleted scene at position 4 stands exactly where the next new scene will go.
  auto gone = folder(p, "scene", "S09", std::nullopt, 4);
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", gone));
  auto a = scenes::create_scene(db(), p, "S02A", "Later");
  ASSERT_TRUE(a) << a.error().to_string();
  // S02A goes right after S02, which is at 3, and not before S03, although S03 comes later by
  // code. The order chosen by hand is kept.
  EXPECT_EQ(a.value().position, 4);
  EXPECT_EQ(a.value().title, "Later");
  auto zero = scenes::create_scene(db(), p, "S00", "");
  ASSERT_TRUE(zero) << zero.error().to_string();
  // No code sorts before S00, so it takes position 1 and every other scene moves down by one.
  EXPECT_EQ(zero.value().position, 1);
  EXPECT_EQ(scene_codes(p), (std::vector<std::string>{"S00:1", "S01:2", "S03:3", "S02:4", "S02A:5"}));
  // Deleted scenes move with the others.
  EXPECT_EQ(q(fmt::format("SELECT position FROM scenes WHERE id = '{}'", gone)), "6");
}

TEST_F(Scenes, CodesAreUniqueAmongLiveScenesAndKindFolders) {
  auto f = film();
  // Codes are compared without regard to case, and the refusal repeats the spelling that was asked
  // for.
  EXPECT_EQ(refusal(scenes::create_scene(db(), f.id, "s01", "").error()), "s01 already exists");
  // Scenes and kind folders share one set of codes, so a scene can't take a kind folder's name
  // either.
  EXPECT_EQ(refusal(scenes::create_scene(db(), f.id, "characters", "").error()), "characters already exists");
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", f.s01));
  // Deleting a scene frees its code for a new one.
  EXPECT_TRUE(scenes::create_scene(db(), f.id, "S01", ""));

  auto kind = scenes::create_kind(db(), f.id, "  Big   Vehicles ");
  ASSERT_TRUE(kind) << kind.error().to_string();
  EXPECT_EQ(kind.value().code, "Big Vehicles");
  // The kind value is "k_" plus the cleaned name in lower case, with a hyphen for the space. The
  // code keeps its capitals.
  EXPECT_EQ(kind.value().kind, "k_big-vehicles");
  EXPECT_EQ(kind.value().position, 5);  // after Looks
  EXPECT_EQ(refusal(scenes::create_kind(db(), f.id, "big vehicles").error()), "big vehicles already exists");
  EXPECT_EQ(refusal(scenes::create_kind(db(), f.id, "S01").error()), "S01 already exists");
  // A name over 16 characters gets the same message as a blank one.
  EXPECT_EQ(refusal(scenes::create_kind(db(), f.id, std::string(17, 'v')).error()), "Name the kind, like Vehicles");
  EXPECT_EQ(refusal(scenes::create_kind(db(), f.id, "  ").error()), "Name the kind, like Vehicles");
}

TEST_F(Scenes, RenamingKeepsTheRulesOfCodesAndBuiltInKinds) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  // The new code differs from the folder's own only in case. A folder doesn't clash with itself,
  // so this is allowed.
  auto renamed = scenes::update_scene(db(), f.id, f.s01, "s01", "  Opening ");
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(renamed.value().code, "s01");
  EXPECT_EQ(renamed.value().title, "Opening");
  EXPECT_EQ(refusal(scenes::update_scene(db(), f.id, s2, "S01", "").error()), "S01 already exists");
  // The name passed is the one it already has, and it is still refused: a built-in kind folder
  // rejects the call itself, not just a change.
  EXPECT_EQ(refusal(scenes::update_scene(db(), f.id, f.characters, "Characters", "").error()),
            "Characters is part of every project and keeps its name");
  EXPECT_EQ(refusal(scenes::update_scene(db(), f.id, s2, "", "").error()), "Give the scene a code, like S01");
  EXPECT_EQ(refusal(scenes::update_scene(db(), f.id, "scn_none", "S9", "").error()),
            "That scene isn't in this project anymore");
  auto kind = scenes::create_kind(db(), f.id, "Vehicles").value();
  auto cars = scenes::update_scene(db(), f.id, kind.id, "Cars", "");
  ASSERT_TRUE(cars) << cars.error().to_string();
  EXPECT_EQ(cars.value().kind, "k_vehicles");  // the kind value never changes
}

TEST_F(Scenes, ReorderingPutsTheGivenScenesFirstAndRefusesStrangers) {
  auto p = bare_film();
  std::vector<std::string> ids;
  for (const char* code : {"S1", "S2", "S3", "S4", "S5"}) ids.push_back(folder(p, "scene", code));
  auto props = folder(p, "prop", "Props");
  auto gone = folder(p, "scene", "S6");
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", gone));
  auto other = film();

  // A deleted scene, a folder that isn't a scene and a scene of another project are all refused
  // alike.
  for (const std::string& stranger : {gone, props, other.s01}) {
    // The valid id comes first, so a version that wrote as it went would already have moved S5
    // before meeting the stranger. The unchanged positions below rule that out.
    auto r = scenes::reorder_scenes(db(), p, std::vector<std::string>{ids[4], stranger});
    EXPECT_EQ(refusal(r.error()), "That scene isn't in this project anymore");
  }
  EXPECT_EQ(scene_codes(p), (std::vector<std::string>{"S1:0", "S2:0", "S3:0", "S4:0", "S5:0"}));

  // S4 is given twice and counts at its first place, so S4 and S2 get 1 and 2. The scenes not
  // named follow in the order they had, as 3, 4 and 5.
  ASSERT_TRUE(scenes::reorder_scenes(db(), p, std::vector<std::string>{ids[3], ids[1], ids[3]}));
  EXPECT_EQ(scene_codes(p), (std::vector<std::string>{"S4:1", "S2:2", "S1:3", "S3:4", "S5:5"}));
  // An empty list is accepted and keeps the current order.
  ASSERT_TRUE(scenes::reorder_scenes(db(), p, std::vector<std::string>{}));
  EXPECT_EQ(scene_codes(p), (std::vector<std::string>{"S4:1", "S2:2", "S1:3", "S3:4", "S5:5"}));
}

}  // namespace

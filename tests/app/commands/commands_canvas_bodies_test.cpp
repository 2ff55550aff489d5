// The blocking bodies of the film, media and canvas commands, as one table through the page's
// dispatcher on a real core: each row with its least arguments answers its JSON type. Every
// id argument names a different record, so a body that passed its arguments in another order
// would be refused; every outbox row the bodies write is "you"'s.

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/brief.hpp"
#include "core/api/files.hpp"
#include "core/api/films.hpp"
#include "core/api/scenes.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/support/command.hpp"

namespace {

namespace json = boost::json;
namespace api = quorvella_core::api;
namespace fs = std::filesystem;
using quorvella_test::Got;

// Runs a table of commands one after another on a single prepared film, so the rows share state
// and their order is part of the test. The fixture's constructor makes the records the rows use
// up: things to delete, things already in the Trash to restore, pictures to hide, lock or mark.
// Each row's arguments are built afresh for a call with two ids exchanged and again for the proper
// call, and the answer is compared by JSON type alone. What the opener recorded and the origins in
// the outbox are read once, after the last row, so they cover the exchanged calls too.
enum class Kind { null, string, integer, boolean, array, object };

// Takes both of Boost.JSON's integer forms as integer: parsed text gives int64 where the number
// fits and uint64 only above that range. A double is refused, so an answer of 1.0 would not pass
// for a revision. The return after the switch is reached only by a value outside the enum.
bool is(Kind k, const json::value& v) {
  switch (k) {
    case Kind::null: return v.is_null();
    case Kind::string: return v.is_string();
    case Kind::integer: return v.is_int64() || v.is_uint64();
    case Kind::boolean: return v.is_bool();
    case Kind::array: return v.is_array();
    case Kind::object: return v.is_object();
  }
  return false;
}

// Holds one id per job, so that a row which consumes a record doesn't spoil a later one: spare is
// deleted, lost and binned come back from the Trash by two different commands, and other is
// renamed before the last row deletes it.
class Bodies : public quorvella_test::Commands {
 protected:
  // Members are initialised in the order they are declared, so the three films exist before the
  // body runs; the plain id strings start empty and are filled below.
  Bodies() : f(film()), other(film("Doomed")), gone(film("Gone")) {
    // The folders have to be there before the commands run: a film kept only on this computer
    // gives no Development access once its folder is missing.
    for (const auto& film : {f.id, other.id, gone.id}) fs::create_directories(dir / film);
    r = run(f.id, f.s01);
    // Seven pictures of one run, told apart by use: p1 is the shot's cover and is later liked and
    // hidden, p2 is moved, p3 goes to old, p4 starts hidden, p5 is marked, p6 replaces young's
    // picture and p7 is locked to cara.
    for (auto* pic : {&p1, &p2, &p3, &p4, &p5, &p6, &p7}) *pic = image(f.id, r, f.s01);
    // Hidden in advance so that unhide_images has something to bring back.
    hide("images", p4);
    s02 = folder(f.id, "scene", "S02", std::nullopt, 1);
    s03 = folder(f.id, "scene", "S03", std::nullopt, 2);
    lost = folder(f.id, "scene", "S04", std::nullopt, 3);
    binned = folder(f.id, "scene", "S05", std::nullopt, 4);
    ada = folder(f.id, "asset", "ADA", f.characters);
    bo = folder(f.id, "asset", "BO", f.characters);
    cara = folder(f.id, "asset", "CARA", f.characters);
    young = folder(f.id, "variant", "ADA_YOUNG", ada);
    old = folder(f.id, "variant", "ADA_OLD", ada, 1);
    // Made only to be deleted. Its row comes before reorder_variants, which therefore lists just
    // old and young.
    spare = folder(f.id, "variant", "ADA_SPARE", ada, 2);
    lock(old, p3);
    // One shot on S03's canvas, its cover the picture on its card.
    const std::string scene_canvas = canvas(f.id, s03);
    // Parents go in first: the shot names "shots" as its parent and the card names "shot".
    quorvella_test::node(*this, "shots", scene_canvas, {.kind = "shots"});
    quorvella_test::node(*this, "shot", scene_canvas, {.kind = "shot", .parent = "shots"});
    quorvella_test::node(*this, "cover", scene_canvas, {.kind = "card", .parent = "shot", .image = p1});
    put_file(p1);

    quorvella_test::write_file(dir / "script.txt", "a script");
    quorvella_test::write_file(dir / "notes.txt", "some notes");
    auto added = quorvella_test::as_you(
        rt, api::add_files(core, rt.blocking(), f.id, {(dir / "script.txt").string(), (dir / "notes.txt").string()}, true));
    // A constructor can't use gtest's ASSERT macros, which return from the function, so a failed
    // preparation throws and the table isn't run on half a film.
    if (!added || added.value().size() != 2) throw std::runtime_error("the documents weren't added");
    // Which document gets which name doesn't matter, as later checks look the path up by id. What
    // matters is that doc2 is the one deleted, while doc is renamed, kept and opened.
    doc = added.value()[0].id;
    doc2 = added.value()[1].id;
    // Two versions, so that undo_brief finds an earlier one beneath the newest.
    if (!api::save_brief(core, f.id, "one", std::nullopt) || !api::save_brief(core, f.id, "two", std::nullopt))
      throw std::runtime_error("the Brief wasn't saved");
    // Three deletions for three restoring rows: lost for restore_scene, binned for trash_restore
    // and gone for restore_project.
    if (!api::delete_scene(core, f.id, lost) || !api::delete_scene(core, f.id, binned) ||
        !api::delete_project(core, gone.id))
      throw std::runtime_error("the Trash wasn't filled");
    // Asked without a sceneId, so this is the film's own canvas; canvas_set_state and canvas_apply
    // need its id.
    cnv = std::string(call("canvas_get", json::object{{"projectId", f.id}}).value().at("id").as_string());
    // Has to stay the last step. Rows left by the preparation would otherwise be counted by the
    // origin check at the end of the test.
    sql("DELETE FROM sync_outbox");
  }

  quorvella_test::Film f, other, gone;
  std::string r, p1, p2, p3, p4, p5, p6, p7, s02, s03, lost, binned, ada, bo, cara, young, old, spare, doc, doc2, cnv;
};

// The arguments are a function and not a ready object because they are needed twice, once to be
// spoilt and once intact. The name is a view, which is sound here because the table fills it from
// string literals.
struct Row {
  std::string_view name;
  std::function<json::object()> args;
  Kind result;
};

// Rows that read p1 come before the one that hides it, and the rows that use other end with its
// deletion, so a new row belongs where its records are still in the state it expects.
TEST_F(Bodies, EachRowAnswersItsTypeAndWritesAsYou) {
  using K = Kind;
  const std::string& P = f.id;
  auto ids = [](std::initializer_list<std::string> list) {
    json::array a;
    for (const auto& id : list) a.emplace_back(id);
    return a;
  };
  // In the order of their table, but for the rows that change what a later row reads.
  const Row rows[] = {
      {"move_images", [&] { return json::object{{"projectId", P}, {"imageIds", ids({p2})}, {"sceneId", s02}}; }, K::array},
      {"list_added", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"film_references", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"list_files", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"list_scenes", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"list_projects", [&] { return json::object{}; }, K::array},
      {"trash_list", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"project_trash", [&] { return json::object{}; }, K::array},
      {"list_assets", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"list_uploads", [&] { return json::object{{"projectId", P}}; }, K::array},
      {"project_cards", [&] { return json::object{}; }, K::array},
      {"image_notes", [&] { return json::object{{"projectId", P}, {"imageIds", ids({p1})}}; }, K::array},
      {"image_uses", [&] { return json::object{{"projectId", P}, {"imageIds", ids({p1})}}; }, K::array},
      {"scene_shot_covers", [&] { return json::object{{"projectId", P}, {"sceneId", s03}}; }, K::array},
      {"get_brief", [&] { return json::object{{"projectId", P}}; }, K::object},
      {"undo_brief", [&] { return json::object{{"projectId", P}}; }, K::object},
      {"save_brief", [&] { return json::object{{"projectId", P}, {"text", "three"}}; }, K::object},
      {"set_liked", [&] { return json::object{{"projectId", P}, {"imageId", p1}, {"liked", true}}; }, K::object},
      {"project_access", [&] { return json::object{{"projectId", P}}; }, K::object},
      {"rename_file", [&] { return json::object{{"projectId", P}, {"fileId", doc}, {"name", "Script"}}; }, K::object},
      {"create_kind", [&] { return json::object{{"projectId", P}, {"name", "Vehicles"}}; }, K::object},
      {"create_scene", [&] { return json::object{{"projectId", P}, {"code", "S09"}, {"title", "End"}}; }, K::object},
      {"update_scene",
       [&] { return json::object{{"projectId", P}, {"sceneId", s03}, {"code", "S03"}, {"title", "Night"}}; },
       K::object},
      {"create_project", [&] { return json::object{{"name", "New"}}; }, K::object},
      {"rename_project", [&] { return json::object{{"projectId", other.id}, {"name", "Kept"}}; }, K::object},
      {"create_asset", [&] { return json::object{{"projectId", P}, {"kindFolderId", f.props}, {"name", "Lamp"}}; },
       K::string},
      {"create_variant", [&] { return json::object{{"projectId", P}, {"assetId", bo}, {"name", "Wet"}}; }, K::string},
      {"delete_variant", [&] { return json::object{{"projectId", P}, {"variantId", spare}}; }, K::string},
      {"next_scene_code", [&] { return json::object{{"projectId", P}}; }, K::string},
      {"mark_image",
       [&] { return json::object{{"projectId", P}, {"imageId", p5}, {"folderId", f.locations}, {"name", "Dock"}}; },
       K::object},
      {"canvas_get", [&] { return json::object{{"projectId", P}}; }, K::object},
      {"media_here", [&] { return json::object{{"projectId", P}, {"hash", "ab12"}, {"size", "s"}}; }, K::boolean},
      {"delete_file", [&] { return json::object{{"projectId", P}, {"fileId", doc2}}; }, K::null},
      {"draft_brief", [&] { return json::object{{"projectId", P}}; }, K::null},
      {"hide_images", [&] { return json::object{{"projectId", P}, {"imageIds", ids({p1})}}; }, K::null},
      {"delete_scene", [&] { return json::object{{"projectId", P}, {"sceneId", s02}}; }, K::null},
      {"rename_asset", [&] { return json::object{{"projectId", P}, {"assetId", ada}, {"name", "Adah"}}; }, K::null},
      {"restore_cards", [&] { return json::object{{"projectId", P}, {"imageId", p2}, {"cards", json::array{}}}; },
       K::null},
      {"restore_scene", [&] { return json::object{{"projectId", P}, {"sceneId", lost}}; }, K::null},
      {"trash_restore", [&] { return json::object{{"projectId", P}, {"kind", "scene"}, {"id", binned}}; }, K::null},
      {"unhide_images", [&] { return json::object{{"projectId", P}, {"imageIds", ids({p4})}}; }, K::null},
      {"rename_variant", [&] { return json::object{{"projectId", P}, {"variantId", young}, {"name", "Younger"}}; },
       K::null},
      {"reorder_scenes", [&] { return json::object{{"projectId", P}, {"sceneIds", ids({s03, f.s01})}}; }, K::null},
      {"restore_project", [&] { return json::object{{"projectId", gone.id}}; }, K::null},
      {"canvas_set_state",
       [&] { return json::object{{"projectId", P}, {"canvasId", cnv}, {"state", json::object{{"zoom", 1}}}}; },
       K::null},
      {"reorder_variants", [&] { return json::object{{"projectId", P}, {"assetId", ada}, {"variantIds", ids({old, young})}}; },
       K::null},
      {"set_active_scene", [&] { return json::object{{"projectId", P}, {"sceneId", s03}}; }, K::null},
      {"replace_variant_image", [&] { return json::object{{"projectId", P}, {"variantId", young}, {"imageId", p6}}; },
       K::null},
      {"show_project_in_finder", [&] { return json::object{{"projectId", P}}; }, K::null},
      {"unmark", [&] { return json::object{{"projectId", P}, {"variantId", old}}; }, K::null},
      {"keep_file", [&] { return json::object{{"projectId", P}, {"fileId", doc}}; }, K::null},
      {"open_file", [&] { return json::object{{"projectId", P}, {"fileId", doc}}; }, K::null},
      {"canvas_apply", [&] { return json::object{{"projectId", P}, {"canvasId", cnv}, {"ops", json::array{}}}; },
       K::integer},
      {"lock_image", [&] { return json::object{{"projectId", P}, {"folderId", cara}, {"imageId", p7}}; }, K::null},
      {"delete_project", [&] { return json::object{{"projectId", other.id}}; }, K::null},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first two ids of the row swapped: refused or another answer, as no two arguments name
    // the same kind of record.
    json::object swapped = row.args();
    // Pointers into the copy, so that exchanging the strings changes the arguments themselves.
    // Nothing may be added to the object while they are held.
    std::vector<json::string*> named;
    for (auto& kv : swapped) {
      // An id is known by its shape: more than four characters with an underscore at index 3, as
      // in "scn_gone". "Vehicles" has an i there, and the length test keeps "S09" from being read
      // past its end. Ids inside arrays such as imageIds aren't looked at.
      if (kv.value().is_string() && kv.value().as_string().size() > 4 && kv.value().as_string()[3] == '_')
        named.push_back(&kv.value().as_string());
    }
    std::optional<Got> wrong;
    if (named.size() >= 2) {
      // The object keeps the order its keys were written in, and projectId comes first in the rows
      // that have two ids. For lock_image that exchanges the project and the folder and leaves the
      // picture alone.
      std::swap(*named[0], *named[1]);
      // Made before the proper call. Afterwards a row such as delete_file could be refused merely
      // because its record is gone, which would say nothing about the order of the arguments.
      wrong = call(row.name, swapped);
    }
    const Got got = call(row.name, row.args());
    // Stops the whole test, since later rows build on what this one changed.
    ASSERT_TRUE(got.ok) << got.text;
    if (wrong) {
      // For a row that answers null, two successes would have the same text, so there only a
      // refusal of the exchanged call passes.
      EXPECT_TRUE(!wrong->ok || wrong->text != got.text) << "the first two ids swapped: " << wrong->text;
    }
    EXPECT_TRUE(is(row.result, got.value())) << got.text;
  }
  // The two own bodies opened the film's folder and the document, and nothing else.
  const auto opened = opener->opened();
  // Exactly two also means that the exchanged calls of these rows opened nothing.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (dir / f.id).string());
  // Only the end of the path is compared, because the database keeps it relative.
  EXPECT_TRUE(opened[1].ends_with(q(fmt::format("SELECT rel_path FROM project_files WHERE id = '{}'", doc)))) << opened[1];
  EXPECT_NE(q("SELECT count(*) FROM sync_outbox"), "0");
  // DISTINCT folds equal origins into one, so a single "you" speaks for every row written since
  // the constructor emptied the table, those of the exchanged calls included.
  EXPECT_EQ(q("SELECT DISTINCT origin FROM sync_outbox"), "you");
}

}  // namespace

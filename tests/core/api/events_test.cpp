// What each operation announces after its work, on a real core, and that its writes reach the
// outbox under "you".
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/frame.hpp"
#include "core/api/library.hpp"
#include "core/api/scenes.hpp"
#include "tests/core/api/fixture.hpp"

namespace {

namespace api = quorvella_core::api;
using quorvella_test::Facade;
using V = std::vector<std::string>;

using quorvella_test::said;

// Calls operations on one film and compares the exact events each leaves, in order, so an extra,
// missing or moved announcement fails. The constructor prepares a film with a run and an image in
// its first scene, then drains what that announced. In the long test each call goes through of,
// which requires "ok" and returns only that call's events. Its steps build on one another: the
// scene deleted is the one restored, and the variant made first is later renamed, locked and
// deleted, so they can't be reordered freely.
class Events : public Facade {
 protected:
  Events() {
    f = film("Film");
    // The Brief's folder is there and holds no owner yet: this install may change the library.
    std::filesystem::create_directories(dir / f.id);
    r = run(f.id, f.s01);
    img = image(f.id, r, f.s01);
    events();
  }
  // The events of one call, checked to have written under "you" when it wrote.
  V of(const std::function<std::string()>& call) {
    // Some calls may write nothing to the outbox, so the label is checked only when the count has
    // grown. The query then reads the whole outbox, not just the new rows: DISTINCT gives the
    // single word "you" only if the setup's rows carry it too.
    const auto before = outbox();
    EXPECT_EQ(call(), "ok");
    if (outbox() > before) {
      EXPECT_EQ(q("SELECT DISTINCT origin FROM sync_outbox"), "you");
    }
    return events();
  }
  quorvella_test::Film f;
  std::string r;
  std::string img;
};

TEST_F(Events, EachOperationAnnouncesWhatChangedInItsOrder) {
  const std::string p = f.id;
  EXPECT_EQ(of([&] { return said(api::create_scene(core, p, "S02", "")); }), (V{"scenes_changed " + p}));
  // S02 exists by now and is left out of the list; a partial order is accepted.
  EXPECT_EQ(of([&] { return said(api::reorder_scenes(core, p, V{f.s01})); }),
            (V{"scenes_changed " + p, "canvas_changed " + p}));
  // The run made in the constructor belongs to this scene, so its change is announced before the
  // canvas and the scene list.
  EXPECT_EQ(of([&] { return said(api::delete_scene(core, p, f.s01)); }),
            (V{"run_changed " + p + " " + r, "canvas_changed " + p, "scenes_changed " + p}));
  // The first three events repeat those of the delete, and three for the restore follow. Equal
  // events are not merged, so scenes_changed and canvas_changed each come twice.
  EXPECT_EQ(of([&] { return said(api::trash_restore(core, p, "scene", f.s01)); }),
            (V{"run_changed " + p + " " + r, "canvas_changed " + p, "scenes_changed " + p, "scenes_changed " + p,
               "assets_changed " + p, "canvas_changed " + p}));
  EXPECT_EQ(of([&] { return said(api::create_kind(core, p, "Vehicles")); }), (V{"scenes_changed " + p}));

  std::string asset;
  // The call given to of can only return its text, so the new id is carried out through the
  // captured variable.
  EXPECT_EQ(of([&] {
              auto a = api::create_asset(core, p, f.characters, "Mara");
              if (a) asset = a.value();
              return said(a);
            }),
            (V{"scenes_changed " + p, "assets_changed " + p}));
  // The first variant turns the prompt's token into the Default variant's label.
  draft(p, "@Mara runs");
  std::string young;
  EXPECT_EQ(of([&] {
              auto v = api::create_variant(core, p, asset, "Young");
              if (v) young = v.value();
              return said(v);
            }),
            (V{"scenes_changed " + p, "assets_changed " + p, "generator_changed " + p}));
  // The prompt's token already became a label with the first variant, so a second variant leaves
  // the prompt alone and no generator_changed is sent.
  EXPECT_EQ(of([&] { return said(api::create_variant(core, p, asset, "Old")); }),
            (V{"scenes_changed " + p, "assets_changed " + p}));
  EXPECT_EQ(of([&] { return said(api::rename_variant(core, p, young, "Younger")); }), (V{"assets_changed " + p}));
  EXPECT_EQ(of([&] { return said(api::reorder_variants(core, p, asset, V{young})); }),
            (V{"scenes_changed " + p, "assets_changed " + p, "generator_edited " + p}));
  EXPECT_EQ(of([&] { return said(api::lock_image(core, p, young, img)); }),
            (V{"scenes_changed " + p, "assets_changed " + p}));
  EXPECT_EQ(of([&] { return said(api::replace_variant_image(core, p, young, img)); }),
            (V{"assets_changed " + p, "generator_edited " + p}));
  EXPECT_EQ(of([&] { return said(api::unmark(core, p, young)); }), (V{"assets_changed " + p, "generator_edited " + p}));
  // Always generator_edited, also when the draft didn't name the variant.
  EXPECT_EQ(of([&] { return said(api::delete_variant(core, p, young)); }),
            (V{"scenes_changed " + p, "assets_changed " + p, "generator_edited " + p}));
}

TEST_F(Events, MarkingAPictureLogsItOnceAndSendsNoScenesChanged) {
  auto marked = api::mark_image(core, f.id, img, f.characters, "Nell", std::string("Young"));
  ASSERT_TRUE(marked) << marked.error().text;
  EXPECT_EQ(events(), (V{"assets_changed " + f.id}));
  // The helper joins columns with a bar. The row refers to the image that was marked, and its data
  // names the asset made from it.
  EXPECT_EQ(q("SELECT kind, ref_id, data_json FROM events"),
            fmt::format("asset_marked|{}|{{\"asset\":\"{}\"}}", img, marked.value().id));
  // A refusal logs nothing and announces nothing.
  EXPECT_NE(said(api::mark_image(core, f.id, img, f.characters, "Nell", std::string("Young"))), "ok");
  EXPECT_EQ(q("SELECT count(*) FROM events"), "1");
  EXPECT_TRUE(events().empty());
}

TEST_F(Events, TrashRestoreAnnouncesByKindAndRefusesAnUnknownOne) {
  // An unknown kind gets the same answer as something that has left the Trash, and nothing is
  // announced.
  EXPECT_EQ(said(api::trash_restore(core, f.id, "planet", "x")), "That isn't in Trash anymore");
  EXPECT_TRUE(events().empty());
  // A chat brought back tells the chat list.
  const std::string chat = "conv_1";
  // Inserted with deleted_at set, so the chat starts out in the Trash, and under 'local', the user
  // of someone not signed in.
  sql(fmt::format("INSERT INTO conversations (id, project_id, user_id, kind, title, created_at, updated_at, "
                  "deleted_at) VALUES ('{}', '{}', 'local', 'chat', 'Talk', 'x', 'x', '{}')",
                  chat, f.id, quorvella_test::at(9)));
  EXPECT_EQ(of([&] { return said(api::trash_restore(core, f.id, "chat", chat)); }),
            (V{"canvas_changed " + f.id, "scenes_changed " + f.id, "chats_changed " + f.id}));
}

TEST_F(Events, TheOpenFilmIsToldToTheMediaEngineEvenWhenTheListFails) {
  auto media = with_media();
  // The view has to go first: SQLite rewrites views when a table they read is renamed, so one left
  // in place would follow the table to its new name and the listing could still succeed.
  sql("DROP VIEW live_scenes");
  sql("ALTER TABLE scenes RENAME TO scenes_gone");
  EXPECT_EQ(said(api::list_scenes(core, f.id)), "Something went wrong. Try again.");
  EXPECT_EQ(media->calls(), (V{"set_open " + f.id}));
}

}  // namespace

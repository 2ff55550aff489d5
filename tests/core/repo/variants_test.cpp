// Making an asset's variants (the Default takeover) and deleting them (the heir).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/assets.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

using quorvella_test::refusal;

namespace assets = quorvella_core::repo::assets;
namespace settings = quorvella_core::repo::settings;
using quorvella_core::Error;
using quorvella_test::at;
using Ids = std::vector<std::string>;

// Fixture for reading single columns back, since these tests are mostly about which folder a row
// ends up in.
class Variants : public quorvella_test::Repo {
 protected:
  // NULL comes back as "-", so an empty lock or delete stamp can be compared as text.
  std::string col(const std::string& table, const std::string& column, const std::string& id) const {
    return q(fmt::format("SELECT COALESCE({}, '-') FROM {} WHERE id = '{}'", column, table, id));
  }
  // Finds the variant by its code, because create_variant returns the id of the new one and not
  // that of the Default it made on the way.
  std::string default_of(const std::string& asset) const {
    return q(fmt::format("SELECT id FROM scenes WHERE parent_id = '{}' AND code = 'Default'", asset));
  }
};

TEST_F(Variants, AnAssetsFirstVariantTurnsItsOwnLookIntoDefault) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto r1 = run(f.id, mira);
  auto r2 = run(f.id, mira);
  // Two runs and a hidden third picture, so that the move is checked across runs and for pictures
  // nobody sees.
  Ids pictures{image(f.id, r1, mira), image(f.id, r1, mira), image(f.id, r2, mira)};
  hide("images", pictures[2]);
  lock(mira, pictures[0]);
  // Filed under Mira but made by a run in S01; it is the one item that must not move.
  auto clips = video(f.id, run(f.id, f.s01), mira);
  ASSERT_TRUE(settings::set_user_setting(db(), "active_scene:" + f.id, mira));
  // Another user has the same folder open. Only the setting of the person who acts may follow the
  // look to Default.
  sql(fmt::format("INSERT INTO user_settings (user_id, key, value) VALUES ('someone', 'active_scene:{}', '{}')", f.id,
                  mira));
  // "@Mirabel" begins with "@Mira" but is another name, so the rewrite has to match whole tokens
  // and not prefixes.
  draft(f.id, "@Mira runs past @Mirabel");

  auto young = assets::create_variant(db(), f.id, mira, " Young ");
  ASSERT_TRUE(young) << young.error().to_string();
  EXPECT_TRUE(young.value().rewritten);
  const std::string def = default_of(mira);
  // The lock moves rather than being copied: the asset loses it and Default holds the same
  // picture.
  EXPECT_EQ(col("scenes", "locked_image_id", mira), "-");
  EXPECT_EQ(col("scenes", "locked_image_id", def), pictures[0]);
  // Default takes position 0 and the new variant comes after it, at 1.
  EXPECT_EQ(col("scenes", "position", def), "0");
  EXPECT_EQ(col("scenes", "position", young.value().id), "1");
  // The name was given as " Young " and is stored trimmed.
  EXPECT_EQ(col("scenes", "code", young.value().id), "Young");
  for (const auto& p : pictures) EXPECT_EQ(col("images", "scene_id", p), def);  // hidden ones too
  EXPECT_EQ(col("runs", "scene_id", r1), def);
  EXPECT_EQ(col("runs", "scene_id", r2), def);
  EXPECT_EQ(col("videos", "scene_id", clips), mira);  // videos stay with the asset
  EXPECT_EQ(settings::user_setting(db(), "active_scene:" + f.id).value(), def);
  EXPECT_EQ(q(fmt::format("SELECT value FROM user_settings WHERE user_id = 'someone'")), mira);
  EXPECT_EQ(prompt_of(f.id), "@Mira·Default runs past @Mirabel");

  // A later variant takes the next position and rewrites nothing.
  auto old = assets::create_variant(db(), f.id, mira, "Old");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old.value().rewritten);
  EXPECT_EQ(col("scenes", "position", old.value().id), "2");

  // Without the token in the draft the flag stays down.
  auto rex = folder(f.id, "asset", "Rex", f.props);
  // Rex gets a Default here as well, but no draft mentions @Rex, so nothing was rewritten.
  EXPECT_FALSE(assets::create_variant(db(), f.id, rex, "Small").value().rewritten);
}

TEST_F(Variants, TheFirstLookIsAlwaysCalledDefault) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  // Mira has no variants yet, and her own look is about to take this name. It is refused in
  // whatever letter case it is typed.
  for (const char* name : {"default", "DEFAULT"}) {
    EXPECT_EQ(refusal(assets::create_variant(db(), f.id, mira, name).error()),
              "Mira's first look becomes Default; name this one something else");
  }
  ASSERT_TRUE(assets::create_variant(db(), f.id, mira, "Young"));
  // Default exists by now, so the ordinary duplicate message applies. Names are compared without
  // regard to case, and the message repeats the spelling that was typed.
  EXPECT_EQ(refusal(assets::create_variant(db(), f.id, mira, "default").error()), "Mira · default already exists");
  EXPECT_EQ(refusal(assets::create_variant(db(), f.id, mira, "YOUNG").error()), "Mira · YOUNG already exists");
  // Both characters have a meaning in prompt tokens such as "@Mira·Default", so a name may not
  // contain them.
  EXPECT_EQ(refusal(assets::create_variant(db(), f.id, mira, "a·b").error()), "Names can't contain @ or ·");
  auto young = q(fmt::format("SELECT id FROM scenes WHERE code = 'Young'"));
  // Variants don't nest: the id of a variant is no asset to create_variant.
  EXPECT_EQ(refusal(assets::create_variant(db(), f.id, young, "Kid").error()), "That asset is gone");

  // After a delete the count of live variants gives the position, and the name is free again.
  ASSERT_TRUE(assets::create_variant(db(), f.id, mira, "Old"));
  ASSERT_TRUE(assets::delete_variant(db(), f.id, young));
  auto again = assets::create_variant(db(), f.id, mira, "young");
  ASSERT_TRUE(again) << again.error().to_string();
  // Default and Old are the two left alive after the delete, so the new one gets position 2.
  EXPECT_EQ(col("scenes", "position", again.value().id), "2");
}

TEST_F(Variants, ADeletedVariantsPicturesAndRunsGoToItsHeirItsVideosStay) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto def = folder(f.id, "variant", "Default", mira, 0);
  auto old = folder(f.id, "variant", "Old", mira, 1);
  auto made_here = run(f.id, old);
  // A run of S01 whose picture was filed under Old. It is reported among run_ids too, because one
  // of its pictures moves.
  auto filed_here = run(f.id, f.s01);
  auto p1 = image(f.id, made_here, old);
  auto p2 = image(f.id, filed_here, old);
  hide("images", p2);
  auto clip_run = run(f.id, old);
  auto clip = video(f.id, clip_run, old);
  ASSERT_TRUE(settings::set_user_setting(db(), "active_scene:" + f.id, old));
  draft(f.id, "@Mira·Old at night",
        fmt::format(R"([{{"id":"r_1","source":"var:{}","kind":"character","label":"Mira·Old"}}])", old));

  auto gone = assets::delete_variant(db(), f.id, old);
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(gone.value().heir, def);
  auto runs = gone.value().run_ids;
  // The order of the ids isn't part of what is promised, so both lists are sorted before they are
  // compared.
  std::sort(runs.begin(), runs.end());
  Ids expected{made_here, filed_here, clip_run};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(col("images", "scene_id", p1), def);
  EXPECT_EQ(col("images", "scene_id", p2), def);
  EXPECT_EQ(col("images", "hidden_at", p2), "x");  // moved, still hidden
  EXPECT_EQ(col("runs", "scene_id", made_here), def);
  // The clip keeps pointing at the deleted variant, although its run is among the reported ones.
  EXPECT_EQ(col("videos", "scene_id", clip), old);
  EXPECT_NE(col("scenes", "deleted_at", old), "-");
  EXPECT_EQ(settings::user_setting(db(), "active_scene:" + f.id).value(), def);
  // Pictures go to the heir Default, but the prompt falls back to the bare asset: the token
  // becomes @Mira, not @Mira·Default. The reference's source likewise becomes the asset's id.
  EXPECT_EQ(prompt_of(f.id), "@Mira at night");
  // The reference keeps its id (readers derive it from the source it had).
  EXPECT_EQ(refs_of(f.id), fmt::format(R"([{{"id":"{}","source":"var:{}","kind":"character","label":"Mira·Old"}}])",
                                       quorvella_gen::models::ref_id("var:" + old), mira));
}

TEST_F(Variants, DeletingAVariantDropsAReferenceTheAssetAlreadyHas) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  folder(f.id, "variant", "Default", mira, 0);
  auto old = folder(f.id, "variant", "Old", mira, 1);
  const std::string refs = fmt::format(R"([{{"id":"r_1","source":"var:{}","kind":"plain"}},)"
                                       R"({{"id":"r_2","source":"var:{}","kind":"plain"}}])",
                                       old, mira);
  // Once Old is gone, r_1 would point at Mira just as r_2 does. The two must end up as one
  // reference, and the prompt without a token stays as it was.
  draft(f.id, "no token", refs);
  ASSERT_TRUE(assets::delete_variant(db(), f.id, old));
  EXPECT_EQ(refs_of(f.id), fmt::format(R"([{{"id":"{}","source":"var:{}","kind":"plain"}}])",
                                       quorvella_gen::models::ref_id("var:" + mira), mira));
  EXPECT_EQ(prompt_of(f.id), "no token");
}

TEST_F(Variants, TheLastVariantGivesTheAssetItsLookBack) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  // The only variant, so no sibling can inherit from it.
  auto only = folder(f.id, "variant", "Only", mira);
  auto r = run(f.id, only);
  auto p = image(f.id, r, only);
  lock(only, p);
  draft(f.id, "untouched");
  const std::string revision = q(fmt::format("SELECT revision FROM generator_state WHERE project_id = '{}'", f.id));
  auto gone = assets::delete_variant(db(), f.id, only);
  ASSERT_TRUE(gone) << gone.error().to_string();
  // The heir is the asset itself, and the lock, the picture and the run go back to it.
  EXPECT_EQ(gone.value().heir, mira);
  EXPECT_EQ(gone.value().run_ids, Ids{r});
  EXPECT_EQ(col("scenes", "locked_image_id", mira), p);
  EXPECT_EQ(col("images", "scene_id", p), mira);
  auto list = assets::list_assets(db(), f.id).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].has_variants);
  // Even with has_variants false the list holds one entry in `variants`, standing for the asset's
  // own look.
  EXPECT_EQ(list[0].variants[0].image_id, p);
  // A draft that names neither the variant nor its token is not written.
  EXPECT_EQ(q(fmt::format("SELECT revision FROM generator_state WHERE project_id = '{}'", f.id)), revision);
}

TEST_F(Variants, AVariantStillGeneratingIsKeptAndStrangersAreGone) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  folder(f.id, "variant", "Default", mira, 0);
  auto old = folder(f.id, "variant", "Old", mira, 1);
  // Each of these states blocks the delete. The run is set to failed before the next round, so
  // that a refusal can only come from the state being tested.
  for (const char* status : {"queued", "collect_failed", "awaiting_confirm"}) {
    auto r = run(f.id, old, status);
    EXPECT_EQ(refusal(assets::delete_variant(db(), f.id, old).error()), "Mira · Old is still generating") << status;
    sql(fmt::format("UPDATE runs SET status = 'failed' WHERE id = '{}'", r));
  }
  // Finished states don't block, and neither does the failed one left by the loop; the delete at
  // the end succeeds with all of them present.
  for (const char* status : {"done", "unknown", "cancelled"}) run(f.id, old, status);
  auto deleted = folder(f.id, "variant", "Deleted", mira, 2);
  mark_deleted(deleted);
  auto other = film();
  auto theirs = folder(other.id, "variant", "Theirs", folder(other.id, "asset", "Mira", other.characters));
  // The asset itself, a variant already deleted and one from another film get the same refusal, so
  // the answer doesn't tell which of these it was.
  for (const std::string& stranger : {mira, deleted, theirs}) {
    EXPECT_EQ(refusal(assets::delete_variant(db(), f.id, stranger).error()), "That variant is gone");
  }
  EXPECT_TRUE(assets::delete_variant(db(), f.id, old));
}

}  // namespace

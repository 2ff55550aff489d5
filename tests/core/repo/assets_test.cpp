// The asset list, new assets and their names, renaming and reordering assets and variants.
#include "core/repo/assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/scenes.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

using quorvella_test::refusal;

namespace assets = quorvella_core::repo::assets;
namespace scenes = quorvella_core::repo::scenes;
namespace json = quorvella_base::json;
using quorvella_core::Error;
using quorvella_test::at;
using Ids = std::vector<std::string>;

// Fixture for assets, which share the `scenes` table with folders and scenes: kinds, assets and
// variants are all rows there, tied by parent. The tests build such rows directly, then check the
// listing, the stored names and the `@` tokens in the draft prompt.
class Assets : public quorvella_test::Repo {
 protected:
  // Flattens the list to one string per asset, its name followed by its variants' labels. An asset
  // without variants stands as its own single variant, so Zed reads "Zed/Zed". A failed listing is
  // reported with EXPECT and gives an empty list, since ASSERT can't be used where a value is
  // returned.
  std::vector<std::string> names(const std::string& project) const {
    auto list = assets::list_assets(db(), project);
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& a : list.value()) {
      std::string entry = a.name;
      for (const auto& v : a.variants) entry += "/" + v.label;
      out.push_back(entry);
    }
    return out;
  }
  // An asset's name is kept in the `code` column, so this reads the name as stored.
  std::string code(const std::string& id) const {
    return q(fmt::format("SELECT code FROM scenes WHERE id = '{}'", id));
  }
};

TEST_F(Assets, TheListGoesByKindFolderThenCreationNotByName) {
  auto f = film();
  EXPECT_EQ(names(f.id), Ids{});
  // Cup is created first but listed last, because its kind's folder comes after the characters.
  // Inside that folder creation time decides: Zed, Mira, Adam, which is not alphabetical.
  folder(f.id, "asset", "Cup", f.props, 0, at(1));
  folder(f.id, "asset", "Zed", f.characters, 0, at(2));
  auto mira = folder(f.id, "asset", "Mira", f.characters, 0, at(3));
  folder(f.id, "asset", "Adam", f.characters, 0, at(4));
  // Variants go by position instead. Old is created before Default but has position 1 against 0,
  // so Default leads.
  folder(f.id, "variant", "Old", mira, 1, at(5));
  folder(f.id, "variant", "Default", mira, 0, at(6));
  auto gone = folder(f.id, "variant", "Gone", mira, 2, at(7));
  mark_deleted(gone);
  auto cars = folder(f.id, "k_cars", "Cars", std::nullopt, 5);
  folder(f.id, "asset", "Taxi", cars);
  mark_deleted(cars);  // its live asset is not listed
  EXPECT_EQ(names(f.id), (Ids{"Zed/Zed", "Mira/Mira·Default/Mira·Old", "Adam/Adam", "Cup/Cup"}));

  // A variant list with every variant deleted stands for the asset itself again.
  auto solo = folder(f.id, "asset", "Solo", f.looks, 0, at(8));
  mark_deleted(folder(f.id, "variant", "Only", solo));
  auto list = assets::list_assets(db(), f.id).value();
  // Solo is the last entry. With its one variant deleted it must look like an asset that never had
  // any: the flag is false and the single variant shown carries the asset's own id.
  EXPECT_FALSE(list.back().has_variants);
  EXPECT_EQ(list.back().variants.size(), 1u);
  EXPECT_EQ(list.back().variants[0].id, solo);
}

TEST_F(Assets, AnEntryShowsItsLiveMasterAndItsOwnCount) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters, 0, at(3));
  auto r = run(f.id, mira);
  auto master = image(f.id, r, mira);
  image(f.id, r, mira);
  // Two images belong to Mira and the first is made her master. The entry shows that one but
  // counts both.
  lock(mira, master);
  put_file(master);
  sql(fmt::format("UPDATE images SET liked = 1 WHERE id = '{}'", master));
  auto list = assets::list_assets(db(), f.id).value();
  ASSERT_EQ(list.size(), 1u);
  const std::string film_dir = (dir / f.id).string();
  const std::string hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", master));
  // Compares the whole JSON text, so the order of the keys is fixed here as well. Placeholder {0}
  // is used for both the asset's and the variant's id, as an asset without variants is its own
  // variant.
  EXPECT_EQ(json::write(assets::to_json(list[0])),
            fmt::format(R"({{"id":"{0}","project_id":"{1}","folder_id":"{2}","kind":"character","name":"Mira",)"
                        R"("variants":[{{"id":"{0}","name":"","label":"Mira","image_id":"{3}",)"
                        R"("thumb_path":"{4}/thumbs/{5}.webp","path":"{4}/images/{5}.png","run_id":"{6}",)"
                        R"("liked":true,"w":64,"h":48,"missing":false,"image_count":2}}],"has_variants":false,)"
                        R"("image_count":2,"created_at":"{7}"}})",
                        mira, f.id, f.characters, master, film_dir, hash, r, at(3)));

  // A hidden master is no master; a master whose row has gone can't be shown.
  hide("images", master);
  // Hiding the master also takes it out of the count, 2 down to 1. The lock on it remains, but the
  // entry reads as having no master, which is not the same as a missing one.
  auto hidden = assets::list_assets(db(), f.id).value()[0].variants[0];
  EXPECT_EQ(hidden.image_id, std::nullopt);
  EXPECT_FALSE(hidden.missing);
  EXPECT_EQ(hidden.image_count, 1);
  sql(fmt::format("UPDATE scenes SET locked_image_id = 'img_gone' WHERE id = '{}'", mira));
  // This image row names a run and a project that don't exist, which foreign keys would refuse, so
  // they are switched off for the insert and back on for the rest of the test.
  sql("PRAGMA foreign_keys = OFF; INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) "
      "VALUES ('img_gone', 'run_none', 'prj_none', 0, 1, 1, 'ab', 'x'); PRAGMA foreign_keys = ON;");
  auto gone = assets::list_assets(db(), f.id).value()[0].variants[0];
  // The id is still given, so a caller can tell a master that can't be shown from none at all,
  // while path and size stay empty.
  EXPECT_EQ(gone.image_id, "img_gone");
  EXPECT_TRUE(gone.missing);
  EXPECT_EQ(gone.path, std::nullopt);
  EXPECT_EQ(gone.w, std::nullopt);
}

TEST_F(Assets, NamesAreCleanedAndUniqueAcrossKinds) {
  auto f = film();
  struct Case {
    std::string name;
    std::string result;  // the stored name, or the refusal
  };
  // Length is counted in characters: "é" and 39 more letters make 40 characters but 41 bytes in
  // UTF-8, and pass. It is checked before the forbidden signs, so 41 letters and an `@` get the
  // length refusal. Accepted names stay in the film for later cases; "Émile" and "émile" can both
  // exist because case is ignored just for plain ASCII letters.
  for (const Case& c : {Case{"  Old \t  Mira  ", "Old Mira"},
                        {std::string(40, 'a'), std::string(40, 'a')},
                        {std::string(41, 'b'), "Asset names are at most 40 characters"},
                        {"é" + std::string(39, 'c'), "é" + std::string(39, 'c')},
                        {"Mira@home", "Names can't contain @ or ·"},
                        {"Mira·Old", "Names can't contain @ or ·"},
                        {"   ", "Give the asset a name"},
                        {std::string(41, 'd') + "@", "Asset names are at most 40 characters"},
                        {"Émile", "Émile"},
                        {"émile", "émile"}}) {
    auto r = assets::create_asset(db(), f.id, f.characters, c.name);
    EXPECT_EQ(r ? code(r.value()) : refusal(r.error()), c.result) << c.name;
  }
  // The second argument is the word put into the refusal, so one cleaning rule serves assets and
  // variants.
  EXPECT_EQ(refusal(assets::clean_asset_name(std::string(41, 'v'), "variant").error()),
            "Variant names are at most 40 characters");
  EXPECT_EQ(refusal(assets::clean_asset_name("", "variant").error()), "Give the variant a name");

  // Names are unique in the whole film, not just in one kind, and case is ignored. The refusal
  // gives the name as stored and the kind it lives in, so the user can find it.
  EXPECT_EQ(refusal(assets::create_asset(db(), f.id, f.props, "old mira").error()),
            "Old Mira already exists in Characters");
  auto old = assets::asset_by_name(*db().conn(), f.id, "OLD MIRA").value();
  ASSERT_TRUE(old);
  mark_deleted(old->id);
  EXPECT_TRUE(assets::create_asset(db(), f.id, f.props, "old mira"));  // a deleted asset's name is free

  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Young", mira);
  auto gone_kind = folder(f.id, "k_gone", "Gone");
  mark_deleted(gone_kind);
  auto other = film();
  // A scene, an asset, a variant, a deleted kind folder, another film's folder and an unknown id
  // are all turned down alike: the parent must be a live kind folder of this very film.
  for (const std::string& not_a_kind : {f.s01, mira, variant, gone_kind, other.characters, std::string("scn_none")}) {
    EXPECT_EQ(refusal(assets::create_asset(db(), f.id, not_a_kind, "Nobody").error()),
              "Choose what kind of asset it is")
        << not_a_kind;
  }
  // A live asset left in a kind folder that was deleted (a peer's rows can leave one): the name
  // is still refused with the folder's name, not a failed read.
  folder(f.id, "asset", "Stray", gone_kind);
  EXPECT_EQ(refusal(assets::create_asset(db(), f.id, f.props, "stray").error()), "Stray already exists in Gone");
}

TEST_F(Assets, RenamingAnAssetRewritesItsTokensAndItsVariantsLabels) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  folder(f.id, "variant", "Old", mira, 0);
  folder(f.id, "variant", "Young", mira, 1);
  folder(f.id, "asset", "Mira Jones", f.characters);
  auto rex = folder(f.id, "asset", "Rex", f.props);
  // The last two mentions are the traps. "Mira Jones" is an asset of its own and "Mirabel" merely
  // starts with the same letters, so replacing the plain text "@Mira" would damage both.
  draft(f.id, "@Mira with @Mira·Old and @Mira·Young, not @Mira Jones or @Mirabel");

  auto renamed = assets::rename_asset(db(), f.id, mira, "  Mia ");
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  // The result says whether any text was rewritten, not whether the rename worked. Renaming Rex
  // succeeds too but gives false.
  EXPECT_TRUE(renamed.value());
  EXPECT_EQ(code(mira), "Mia");
  EXPECT_EQ(prompt_of(f.id), "@Mia with @Mia·Old and @Mia·Young, not @Mira Jones or @Mirabel");
  EXPECT_FALSE(assets::rename_asset(db(), f.id, rex, "T-Rex").value());  // nothing mentions it

  // Only a change of name rewrites tokens; the same name still stamps the row.
  const std::string stamped = q(fmt::format("SELECT updated_at FROM scenes WHERE id = '{}'", mira));
  EXPECT_FALSE(assets::rename_asset(db(), f.id, mira, "Mia").value());
  EXPECT_NE(q(fmt::format("SELECT updated_at FROM scenes WHERE id = '{}'", mira)), stamped);
  // A change of case alone counts as a new name and rewrites the tokens. It must not be refused as
  // a clash with the asset's own current name.
  EXPECT_TRUE(assets::rename_asset(db(), f.id, mira, "mia").value());
  EXPECT_EQ(prompt_of(f.id), "@mia with @mia·Old and @mia·Young, not @Mira Jones or @Mirabel");

  EXPECT_EQ(refusal(assets::rename_asset(db(), f.id, mira, "t-rex").error()), "t-rex already exists");
  // Once Rex is deleted his name can be taken again, but he can't be renamed himself any more.
  mark_deleted(rex);
  EXPECT_TRUE(assets::rename_asset(db(), f.id, mira, "T-Rex"));
  EXPECT_EQ(refusal(assets::rename_asset(db(), f.id, rex, "Rexy").error()), "That asset is gone");
  EXPECT_EQ(refusal(assets::rename_asset(db(), f.id, mira, "a@b").error()), "Names can't contain @ or ·");

  // The folder rename hands an asset over with its tokens.
  auto via_folder = scenes::update_scene(db(), f.id, mira, "Mira", "ignored");
  ASSERT_TRUE(via_folder) << via_folder.error().to_string();
  EXPECT_EQ(via_folder.value().code, "Mira");
  EXPECT_EQ(via_folder.value().title, "");
  EXPECT_EQ(prompt_of(f.id), "@Mira with @Mira·Old and @Mira·Young, not @Mira Jones or @Mirabel");
}

TEST_F(Assets, RenamingAVariantKeepsItsSiblingsNamesApart) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira, 0);
  folder(f.id, "variant", "Young", mira, 1);
  auto rex = folder(f.id, "asset", "Rex", f.props);
  auto rex_default = folder(f.id, "variant", "Default", rex);
  draft(f.id, "@Mira·Old waves");

  // Sibling names are compared without regard to case. The check stays within one asset, so Rex
  // may have an "Old" next to Mira's.
  EXPECT_EQ(refusal(assets::rename_variant(db(), f.id, old, "young").error()), "Mira · young already exists");
  EXPECT_TRUE(assets::rename_variant(db(), f.id, rex_default, "Old"));  // another asset's name space
  EXPECT_TRUE(assets::rename_variant(db(), f.id, old, "Elder").value());
  EXPECT_EQ(prompt_of(f.id), "@Mira·Elder waves");
  // An asset's own id is refused with a message of its own, while a scene or an unknown id gets
  // the plain "gone".
  EXPECT_EQ(refusal(assets::rename_variant(db(), f.id, mira, "Kid").error()), "Mira has no variants to rename");
  EXPECT_EQ(refusal(assets::rename_variant(db(), f.id, f.s01, "Kid").error()), "That variant is gone");
  EXPECT_EQ(refusal(assets::rename_variant(db(), f.id, "scn_none", "Kid").error()), "That variant is gone");
  EXPECT_TRUE(assets::rename_variant(db(), f.id, old, "Default"));
}

TEST_F(Assets, ReorderingVariantsPutsTheGivenOnesFirst) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto a = folder(f.id, "variant", "A", mira, 5, at(1));
  auto b = folder(f.id, "variant", "B", mira, 5, at(2));
  auto c = folder(f.id, "variant", "C", mira, 7, at(3));
  // Writes each live variant as its letter and position, in letter order: "A1 B2 C0" means the
  // order C, A, B.
  auto positions = [&] {
    return q(
        fmt::format("SELECT group_concat(code || position, ' ') FROM (SELECT code, position FROM scenes WHERE "
                    "parent_id = '{}' AND deleted_at IS NULL ORDER BY code)",
                    mira));
  };
  struct Case {
    Ids order;
    const char* result;
  };
  // The given ids take the first places and the rest follow in the order they had. From A, B, C,
  // the list {c, a} gives C 0, A 1 and B 2. An id given twice counts once, and an empty list keeps
  // the order.
  for (const Case& t :
       {Case{{c, a}, "A1 B2 C0"}, Case{{a, a}, "A0 B1 C2"}, Case{{}, "A0 B1 C2"}, Case{{b}, "A1 B0 C2"}}) {
    // Puts A, B, C back at 0, 1, 2 before each case, so that no case builds on the result of the
    // one before.
    sql(
        fmt::format("UPDATE scenes SET position = CASE code WHEN 'A' THEN 0 WHEN 'B' THEN 1 ELSE 2 END "
                    "WHERE parent_id = '{}'",
                    mira));
    ASSERT_TRUE(assets::reorder_variants(db(), f.id, mira, t.order));
    EXPECT_EQ(positions(), t.result);
  }
  auto gone = folder(f.id, "variant", "D", mira);
  mark_deleted(gone);
  auto rex = folder(f.id, "asset", "Rex", f.props);
  auto rex_v = folder(f.id, "variant", "R", rex);
  // A deleted variant and one of another asset each refuse the whole call. `a` comes first in the
  // list and is valid, so the unchanged positions below prove that nothing was moved before the
  // refusal.
  for (const std::string& stranger : {gone, rex_v}) {
    EXPECT_EQ(refusal(assets::reorder_variants(db(), f.id, mira, Ids{a, stranger}).error()),
              "That look isn't Mira's anymore");
  }
  EXPECT_EQ(positions(), "A1 B0 C2");
  // A variant's id is not accepted where an asset is expected, even with an empty list.
  EXPECT_EQ(refusal(assets::reorder_variants(db(), f.id, rex_v, Ids{}).error()), "That asset is gone");
  // An asset without variants accepts an empty order, there being nothing to move, but still
  // refuses a variant that belongs to another asset.
  auto bare = folder(f.id, "asset", "Bare", f.props);
  EXPECT_TRUE(assets::reorder_variants(db(), f.id, bare, Ids{}));
  EXPECT_EQ(refusal(assets::reorder_variants(db(), f.id, bare, Ids{a}).error()), "That look isn't Bare's anymore");
}

}  // namespace

// An id that belongs to another film is refused by every folder operation, and nothing changes.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/assets.hpp"
#include "core/repo/scenes.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace assets = quorvella_core::repo::assets;
namespace scenes = quorvella_core::repo::scenes;
namespace gm = quorvella_gen::models;
using Ids = std::vector<std::string>;

// The test builds two films of the same shape and calls each operation on the first with an id
// from the second. It then compares snapshots of the tables to show that the refusal wrote
// nothing.
class Strangers : public quorvella_test::Repo {
 protected:
  // Every column of every row in rowid order, so an added, removed or altered row changes the
  // text. A write to a table not listed here would go unnoticed.
  std::string everything() const {
    std::string out;
    for (const char* table : {"scenes", "images", "runs", "videos", "generator_state", "user_settings"}) {
      out += q(fmt::format("SELECT * FROM {} ORDER BY rowid", table)) + "\n";
    }
    return out;
  }
};

TEST_F(Strangers, AnotherFilmsIdsChangeNothing) {
  struct Side {
    quorvella_test::Film f;
    std::string asset, variant, bare, image, run, gone;
  };
  // Both films get the same folder names, so nothing but the ids tells their rows apart. The steps
  // build on each other: the variant needs its asset, and the lock needs a picture filed in that
  // variant.
  auto make = [&](const std::string& name) {
    Side s{film(name), "", "", "", "", "", ""};
    s.asset = folder(s.f.id, "asset", "Mira", s.f.characters);
    s.variant = folder(s.f.id, "variant", "Old", s.asset);
    s.bare = folder(s.f.id, "asset", "Bare", s.f.props);
    s.run = run(s.f.id, s.f.s01);
    s.image = image(s.f.id, s.run, s.f.s01);
    // With a picture locked, the variant has something for unmark and variant_image to find, so
    // their refusal can't be put down to an empty variant.
    lock(s.variant, image(s.f.id, s.run, s.variant));
    s.gone = folder(s.f.id, "scene", "S09");
    // restore_scene needs a scene that is really deleted; a live one might be refused for another
    // reason.
    mark_deleted(s.gone);
    draft(s.f.id, "@Mira·Old");
    return s;
  };
  const Side a = make("A");
  const Side b = make("B");
  const std::string p = a.f.id;

  // Each entry reports whether the call succeeded. A trailing ' marks a second form of the same
  // call, mostly with the foreign id in another argument, because each id has to be checked by
  // itself.
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"create_asset", [&] { return assets::create_asset(db(), p, b.f.characters, "New").has_value(); }},
      {"create_variant", [&] { return assets::create_variant(db(), p, b.asset, "V").has_value(); }},
      {"delete_variant", [&] { return assets::delete_variant(db(), p, b.variant).has_value(); }},
      {"rename_asset", [&] { return assets::rename_asset(db(), p, b.asset, "X").has_value(); }},
      {"rename_variant", [&] { return assets::rename_variant(db(), p, b.variant, "X").has_value(); }},
      {"reorder_variants", [&] { return assets::reorder_variants(db(), p, b.asset, Ids{}).has_value(); }},
      {"reorder_variants'", [&] { return assets::reorder_variants(db(), p, a.asset, Ids{b.variant}).has_value(); }},
      {"lock_image", [&] { return assets::lock_image(db(), p, a.bare, b.image).has_value(); }},
      {"lock_image'", [&] { return assets::lock_image(db(), p, b.bare, a.image).has_value(); }},
      {"unmark", [&] { return assets::unmark(db(), p, b.variant).has_value(); }},
      {"mark_image",
       [&] { return assets::mark_image(db(), p, b.image, a.f.characters, "New", std::nullopt).has_value(); }},
      {"mark_image'",
       [&] { return assets::mark_image(db(), p, a.image, b.f.characters, "New", std::nullopt).has_value(); }},
      {"variant_image", [&] { return assets::variant_image(db(), p, b.variant).has_value(); }},
      {"run_refs", [&] { return assets::run_refs(db(), p, b.run).has_value(); }},
      {"label_refs",
       [&] {
         // Here the foreign id is inside the settings, as a "var:" reference, and not an argument
         // of its own.
         gm::GenSettings s;
         s.references = {gm::Ref::make("var:" + b.variant, gm::RefKind::plain)};
         return assets::label_refs(db(), p, s).has_value();
       }},
      {"update_scene", [&] { return scenes::update_scene(db(), p, b.f.s01, "S05", "").has_value(); }},
      {"update_scene'", [&] { return scenes::update_scene(db(), p, b.asset, "Mia", "").has_value(); }},
      {"delete_scene", [&] { return scenes::delete_scene(db(), p, b.f.s01).has_value(); }},
      {"restore_scene", [&] { return scenes::restore_scene(db(), p, b.gone).has_value(); }},
      {"move_images", [&] { return scenes::move_images(db(), p, Ids{b.image}, a.f.s01).has_value(); }},
      {"move_images'", [&] { return scenes::move_images(db(), p, Ids{a.image}, b.f.s01).has_value(); }},
      {"reorder_scenes", [&] { return scenes::reorder_scenes(db(), p, Ids{b.f.s01}).has_value(); }},
      {"set_active_scene", [&] { return scenes::set_active_scene(db(), p, b.f.s01).has_value(); }},
  };
  // Taken after both films are complete, so it covers the rows of each.
  const std::string before = everything();
  for (const auto& [name, op] : ops) {
    EXPECT_FALSE(op()) << name;
    // The snapshot is never renewed. Once an operation writes something, the later comparisons
    // fail too, so the first name reported is the one to look at.
    EXPECT_EQ(everything(), before) << name;
  }
}

}  // namespace

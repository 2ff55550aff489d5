// Every write of the folder repositories reaches the outbox under the caller's origin.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/assets.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace assets = quorvella_core::repo::assets;
namespace scenes = quorvella_core::repo::scenes;
namespace settings = quorvella_core::repo::settings;
namespace sync = quorvella_core::sync;
using Ids = std::vector<std::string>;

struct Step {
  const char* name;
  sync::Origin origin;
  std::function<bool()> write;
  const char* entries;
};

class Outbox : public quorvella_test::Repo {
 protected:
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const int before = last_seq();
      EXPECT_TRUE(sync::as_origin(step.origin, step.write)) << step.name;
      EXPECT_EQ(entries_after(before), step.entries) << step.name;
    }
  }
  int last_seq() const { return std::stoi(q("SELECT IFNULL(MAX(seq), 0) FROM sync_outbox")); }
  // "origin:table" of the entries after `seq`, each once.
  std::string entries_after(int seq) const {
    return q(fmt::format("SELECT DISTINCT origin || ':' || tbl FROM sync_outbox WHERE seq > {} ORDER BY 1", seq));
  }
};

TEST_F(Outbox, EveryWriteIsCapturedWithTheCallersOrigin) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  std::string s2;
  std::string kind;

  run_steps({
      {"create_scene", sync::you,
       [&] {
         auto r = scenes::create_scene(db(), f.id, "S02", "");
         if (r) s2 = r.value().id;
         return r.has_value();
       },
       "you:scenes"},
      {"create_kind", sync::assistant,
       [&] {
         auto r = scenes::create_kind(db(), f.id, "Cars");
         if (r) kind = r.value().id;
         return r.has_value();
       },
       "assistant:scenes"},
      {"update_scene", sync::you, [&] { return scenes::update_scene(db(), f.id, s2, "S03", "Night").has_value(); },
       "you:scenes"},
      {"reorder_scenes", sync::assistant, [&] { return scenes::reorder_scenes(db(), f.id, Ids{s2}).has_value(); },
       "assistant:scenes"},
      {"move_images", sync::you, [&] { return scenes::move_images(db(), f.id, Ids{pic}, s2).has_value(); },
       "you:images"},
      {"set_active_scene", sync::assistant, [&] { return scenes::set_active_scene(db(), f.id, s2).has_value(); },
       "assistant:user_settings"},
      // Clearing the active scene merges into its unsent entry, which goes.
      {"delete_scene", sync::you, [&] { return scenes::delete_scene(db(), f.id, s2).has_value(); },
       "you:images,you:runs,you:scenes"},
      {"restore_scene", sync::assistant, [&] { return scenes::restore_scene(db(), f.id, s2).has_value(); },
       "assistant:images,assistant:runs,assistant:scenes"},
      {"delete asset", sync::you, [&] { return scenes::delete_scene(db(), f.id, mira).has_value(); }, "you:scenes"},
      {"delete kind", sync::assistant, [&] { return scenes::delete_scene(db(), f.id, kind).has_value(); },
       "assistant:scenes"},
      {"set_user_setting", sync::you,
       [&] { return settings::set_user_setting(db(), "display_name", "Ada").has_value(); }, "you:user_settings"},
  });
  EXPECT_EQ(q("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'user_settings' AND row_id LIKE '%active_scene%'"), "0");
}

TEST_F(Outbox, AssetWritesAreCapturedWithTheCallersOrigin) {
  auto f = film();
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  auto other = image(f.id, run(f.id, f.s01), f.s01);
  draft(f.id, "@Mira waves");
  std::string mira;
  std::string young;
  run_steps({
      {"create_asset", sync::you,
       [&] {
         auto r = assets::create_asset(db(), f.id, f.characters, "Mira");
         if (r) mira = r.value();
         return r.has_value();
       },
       "you:scenes"},
      {"lock_image", sync::assistant, [&] { return assets::lock_image(db(), f.id, mira, pic).has_value(); },
       "assistant:scenes"},
      {"create_variant", sync::you,
       [&] {
         auto r = assets::create_variant(db(), f.id, mira, "Young");
         if (r) young = r.value().id;
         return r.has_value();
       },
       "you:generator_state,you:scenes"},
      {"rename_asset", sync::assistant, [&] { return assets::rename_asset(db(), f.id, mira, "Mia").has_value(); },
       "assistant:generator_state,assistant:scenes"},
      {"rename_variant", sync::you, [&] { return assets::rename_variant(db(), f.id, young, "Kid").has_value(); },
       "you:scenes"},
      {"reorder_variants", sync::assistant,
       [&] { return assets::reorder_variants(db(), f.id, mira, std::vector<std::string>{young}).has_value(); },
       "assistant:scenes"},
      {"mark_image", sync::assistant,
       [&] { return assets::mark_image(db(), f.id, other, f.characters, "Mia", "Kid").has_value(); },
       "assistant:scenes"},
      {"unmark", sync::you, [&] { return assets::unmark(db(), f.id, young).has_value(); }, "you:scenes"},
      {"delete_variant", sync::you, [&] { return assets::delete_variant(db(), f.id, young).has_value(); },
       "you:scenes"},
  });
}

}  // namespace

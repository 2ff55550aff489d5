// The command frame on a real core: the guards over every guarded operation, the decoding of
// header values, and the film tool surface's one core.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "core/api/library.hpp"
#include "core/api/scenes.hpp"
#include "core/film/film.hpp"
#include "core/repo/chats.hpp"
#include "tests/core/api/fixture.hpp"

namespace {

namespace api = quorvella_core::api;
using quorvella_test::Facade;

constexpr const char* viewer = "You can view this film";

using quorvella_test::said;

// An escape counts only with two hex digits after the sign, in either case, so "%zz", "tail%4" and
// a lone "%" stay as written, and a plus is not a space. The lone byte FF is no UTF-8 and reads as
// the replacement character, while C3 and A9 have to be joined before decoding to give one é.
TEST(Unpercent, DecodesOnlyWholeEscapesAndReadsTheBytesAsUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},        {"%2f%2F", "//"},         {"%zz", "%zz"},         {"tail%4", "tail%4"},
      {"1+1", "1+1"},          {"%FF", "\xEF\xBF\xBD"},  {"%", "%"},             {"%C3%A9t%C3%A9", "été"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::unpercent(c.in), c.out) << c.in;
}

// The second core is a copy that differs only in its dev flag, so a false flag after the second
// attach shows that the first core was kept.
TEST_F(Facade, TheFilmToolSurfaceKeepsTheFirstCore) {
  quorvella_core::film::Film surface(core.db, core.runner, core.hub);
  EXPECT_EQ(surface.core(), nullptr);
  surface.attach(core);
  api::Core other = core;
  other.dev = true;
  surface.attach(other);
  ASSERT_NE(surface.core(), nullptr);
  EXPECT_FALSE(surface.core()->dev);
}

// Every guarded operation of a film, with the ids it needs.
struct Guarded {
  // Printed when a check fails, to tell which operation of the loop it was.
  const char* name;
  std::function<std::string(const api::Core&, const quorvella_test::Film&, const std::string& image)> call;
};

// The asset and variant ids are captured by value because the returned calls outlive these
// parameters. The scene and the characters folder come from the film handed to each call.
std::vector<Guarded> guarded_operations(const std::string& asset, const std::string& variant) {
  using F = quorvella_test::Film;
  return {
      {"rename_project", [](auto& c, const F& f, auto&) { return said(api::rename_project(c, f.id, "New")); }},
      {"create_scene", [](auto& c, const F& f, auto&) { return said(api::create_scene(c, f.id, "S09", "")); }},
      {"update_scene", [](auto& c, const F& f, auto&) { return said(api::update_scene(c, f.id, f.s01, "S02", "x")); }},
      {"delete_scene", [](auto& c, const F& f, auto&) { return said(api::delete_scene(c, f.id, f.s01)); }},
      {"restore_scene", [](auto& c, const F& f, auto&) { return said(api::restore_scene(c, f.id, f.s01)); }},
      {"reorder_scenes",
       [](auto& c, const F& f, auto&) {
         const std::vector<std::string> ids{f.s01};
         return said(api::reorder_scenes(c, f.id, ids));
       }},
      {"trash_restore", [](auto& c, const F& f, auto&) { return said(api::trash_restore(c, f.id, "scene", f.s01)); }},
      {"create_kind", [](auto& c, const F& f, auto&) { return said(api::create_kind(c, f.id, "Vehicles")); }},
      {"create_asset",
       [](auto& c, const F& f, auto&) { return said(api::create_asset(c, f.id, f.characters, "Nell")); }},
      {"create_variant",
       [asset](auto& c, const F& f, auto&) { return said(api::create_variant(c, f.id, asset, "Old")); }},
      {"delete_variant",
       [variant](auto& c, const F& f, auto&) { return said(api::delete_variant(c, f.id, variant)); }},
      {"rename_asset", [asset](auto& c, const F& f, auto&) { return said(api::rename_asset(c, f.id, asset, "Ro")); }},
      {"rename_variant",
       [variant](auto& c, const F& f, auto&) { return said(api::rename_variant(c, f.id, variant, "Older")); }},
      {"reorder_variants",
       [asset](auto& c, const F& f, auto&) { return said(api::reorder_variants(c, f.id, asset, {})); }},
      {"lock_image",
       [variant](auto& c, const F& f, const std::string& img) { return said(api::lock_image(c, f.id, variant, img)); }},
      {"replace_variant_image",
       [variant](auto& c, const F& f, const std::string& img) {
         return said(api::replace_variant_image(c, f.id, variant, img));
       }},
      {"unmark", [variant](auto& c, const F& f, auto&) { return said(api::unmark(c, f.id, variant)); }},
      {"mark_image",
       [](auto& c, const F& f, const std::string& img) {
         return said(api::mark_image(c, f.id, img, f.characters, "Nell", std::nullopt));
       }},
  };
}

// The rows are made while the film is still only local. Then it becomes a viewer's film, and
// everything after that has to leave the dump and the outbox count as they were.
TEST_F(Facade, EveryGuardRefusesAViewerWithoutChangingAnything) {
  auto f = film("Film");
  const std::string run = this->run(f.id, f.s01);
  const std::string image = this->image(f.id, run, f.s01);
  const std::string asset = folder(f.id, "asset", "Mara", f.characters);
  const std::string variant = folder(f.id, "variant", "Young", asset);
  const auto operations = guarded_operations(asset, variant);

  share(f.id, "viewer");
  const std::string before = dump(f.id);
  const auto outbox_before = outbox();
  // Drops the events of the setup, so that the check in the loop sees only what the operation
  // itself sent.
  events();
  for (const auto& op : operations) {
    EXPECT_EQ(op.call(core, f, image), viewer) << op.name;
    EXPECT_TRUE(events().empty()) << op.name;
  }
  // Only the owner deletes; a viewer is not one.
  EXPECT_EQ(said(api::delete_project(core, f.id)), "Only the film's owner can do that.");
  // Compared after the refused delete as well, so this covers the whole list and the delete
  // together.
  EXPECT_EQ(dump(f.id), before);
  EXPECT_EQ(outbox(), outbox_before);
  // The delete stops the film's sessions before it is refused.
  EXPECT_EQ(assistant->stopped(), std::vector<std::string>{f.id});
}

// The three guards start from a film, a run and a chat. The last two get no film id, so their
// answer has to follow from the film the run or chat belongs to.
TEST_F(Facade, TheGuardsPassEveryoneButAViewer) {
  auto f = film("Film");
  const std::string run = this->run(f.id, f.s01);
  auto chat = quorvella_core::repo::chats::create_chat(db(), f.id, "chat");
  ASSERT_TRUE(chat) << chat.error().to_string();
  const struct {
    const char* who;
    // Two levels: an empty outer value leaves the film local, while an empty inner one makes it an
    // account film whose role is NULL.
    std::optional<std::optional<std::string>> role;  // none: a film only on this computer
    bool passes;
  } cases[] = {
      {"local film", std::nullopt, true},
      {"account film without a role", std::optional<std::string>{}, true},
      {"owner", std::string("owner"), true},
      {"editor", std::string("editor"), true},
      {"viewer", std::string("viewer"), false},
  };
  for (const auto& c : cases) {
    // The local case has to stay first: share sets the account and nothing here takes it away
    // again. The later cases only overwrite the role, so the film is a viewer's when the loop
    // ends.
    if (c.role) share(f.id, *c.role);
    const std::string expected = c.passes ? "ok" : viewer;
    EXPECT_EQ(said(api::may_edit(core, f.id)), expected) << c.who;
    EXPECT_EQ(said(api::may_edit_run(core, run)), expected) << c.who;
    EXPECT_EQ(said(api::may_edit_chat(core, chat.value().id)), expected) << c.who;
  }
  // What isn't there passes: the operation meets it itself.
  EXPECT_EQ(said(api::may_edit(core, "prj_gone")), "ok");
  // The film is a viewer's by now, so these "ok" answers come from the missing id and not from a
  // role that may edit.
  EXPECT_EQ(said(api::may_edit_run(core, "run_gone")), "ok");
  EXPECT_EQ(said(api::may_edit_chat(core, "conv_gone")), "ok");
  // Only a chat that isn't there passes: a read that fails is its sentence.
  sql("DROP VIEW live_conversations");
  // The chat row still exists, but the view it is read through is gone. The film is still a
  // viewer's, so the general sentence instead of the viewer's one shows that the failed read was
  // reported before any role was judged.
  EXPECT_EQ(said(api::may_edit_chat(core, chat.value().id)), "Something went wrong. Try again.");
}

}  // namespace

// Master pictures: locking, unmarking, and marking a picture as a new or existing asset.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/assets.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

using quorvella_test::refusal;

namespace assets = quorvella_core::repo::assets;
using quorvella_core::Error;
using quorvella_test::Film;

class Marks : public quorvella_test::Repo {
 protected:
  // A folder without a master reads as a dash, so that "none" is a value the tests can compare
  // like an id.
  std::string master(const std::string& folder) const {
    return q(fmt::format("SELECT COALESCE(locked_image_id, '-') FROM scenes WHERE id = '{}'", folder));
  }
};

TEST_F(Marks, LockingChecksThePictureTheFolderAndOtherHolders) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira, 0);
  auto young = folder(f.id, "variant", "Young", mira, 1);
  auto bare = folder(f.id, "asset", "Bare", f.props);
  auto r = run(f.id, f.s01);
  auto a = image(f.id, r, f.s01);
  auto b = image(f.id, r, bare);
  // The run is hidden here but its picture isn't marked hidden itself. Such a picture can still be
  // locked, while `hidden` below, hidden on its own, is refused.
  auto hidden_batch = run(f.id, f.s01);
  auto in_hidden_batch = image(f.id, hidden_batch, f.s01);
  hide("runs", hidden_batch);
  auto hidden = image(f.id, r, f.s01);
  hide("images", hidden);
  auto other = film();
  auto theirs = image(other.id, run(other.id, other.s01), other.s01);

  ASSERT_TRUE(assets::lock_image(db(), f.id, old, a));
  ASSERT_TRUE(assets::lock_image(db(), f.id, old, a));  // the same again only refreshes it
  // This frees `a` as well as giving `b` to Old. The refusals below count on both: `b` is taken,
  // and the cases that use `a` fail because of the folder alone.
  ASSERT_TRUE(assets::lock_image(db(), f.id, old, b));  // replaces, from any folder
  EXPECT_EQ(master(old), b);
  EXPECT_TRUE(assets::lock_image(db(), f.id, bare, in_hidden_batch));

  struct Case {
    std::string folder, image, sentence;
  };
  // Young can't take a picture that Old holds. Mira has variants, so she can't hold a master
  // herself. A scene, a kind folder and another film's scene all get the same sentence, so a
  // caller can't tell from it which rule failed.
  for (const Case& c :
       {Case{young, b, "That picture is already Old's"}, Case{mira, a, "Lock it as one of Mira's variants"},
        Case{young, theirs, "That frame isn't in this project"}, Case{young, hidden, "That frame was deleted"},
        Case{f.s01, a, "That asset is gone"}, Case{f.characters, a, "That asset is gone"},
        Case{other.s01, a, "That asset is gone"}}) {
    EXPECT_EQ(refusal(assets::lock_image(db(), f.id, c.folder, c.image).error()), c.sentence);
  }

  ASSERT_TRUE(assets::unmark(db(), f.id, old));
  EXPECT_EQ(master(old), "-");
  lock(young, a);
  // The deleted variant still holds its master at this point, and unmarking must be able to
  // release it. A scene or an unknown id is refused all the same.
  mark_deleted(young);
  ASSERT_TRUE(assets::unmark(db(), f.id, young));  // deleted variants too
  EXPECT_EQ(master(young), "-");
  EXPECT_EQ(refusal(assets::unmark(db(), f.id, f.s01).error()), "That asset is gone");
  EXPECT_EQ(refusal(assets::unmark(db(), f.id, "scn_none").error()), "That asset is gone");
}

TEST_F(Marks, MarkingAPictureFindsOrMakesItsAssetAndVariant) {
  // Each case starts from a film with picture P in S01; `setup` adds what it needs and answers
  // the film; the marking names `name` in `kind` (Characters unless set) and `variant`.
  struct Setup {
    // The setups write the ids of the folders they make into this struct, so one setup can build
    // on another: mira_old_locked locks the `old` that mira_old has just stored.
    Film f;
    std::string mira, old;
  };
  struct Case {
    const char* what;
    std::function<void(Marks&, Setup&, const std::string& p)> setup;
    std::string name;
    std::optional<std::string> variant;
    bool in_props;
    // "Mira|Default:-|Young:P" (the asset's entries and their masters), or the refusal
    std::string result;
    // Whether the marking changed the film's draft. It is false in each case here, as no setup
    // writes a draft; the next test covers the other answer.
    bool rewritten;
  };
  auto add_mira = [](Marks& t, Setup& s, const std::string&) {
    s.mira = t.folder(s.f.id, "asset", "Mira", s.f.characters);
  };
  auto mira_with_master = [](Marks& t, Setup& s, const std::string&) {
    s.mira = t.folder(s.f.id, "asset", "Mira", s.f.characters);
    // This picture is not P, so the result string shows it as Q wherever it ends up.
    auto q = t.image(s.f.id, t.run(s.f.id, s.mira), s.mira);
    t.lock(s.mira, q);
  };
  auto mira_old = [](Marks& t, Setup& s, const std::string&) {
    s.mira = t.folder(s.f.id, "asset", "Mira", s.f.characters);
    t.folder(s.f.id, "variant", "Default", s.mira, 0);
    s.old = t.folder(s.f.id, "variant", "Old", s.mira, 1);
  };
  auto mira_old_locked = [mira_old](Marks& t, Setup& s, const std::string& p) {
    mira_old(t, s, p);
    t.lock(s.old, t.image(s.f.id, t.run(s.f.id, s.old), s.old));
  };
  auto young_holds_p = [](Marks& t, Setup& s, const std::string& p) {
    s.mira = t.folder(s.f.id, "asset", "Mira", s.f.characters);
    t.lock(t.folder(s.f.id, "variant", "Young", s.mira), p);
  };
  auto nothing = [](Marks&, Setup&, const std::string&) {};
  // Names match without regard to case, " Young " is trimmed, and a variant of blanks counts as
  // none given. With a master Q on Mira, marking P as Old first makes Default, which takes over Q,
  // and then Old with P: "Mira|Default:Q|Old:P". That is why "default" is refused as the first
  // variant's name: it would collide with the one being made.
  const std::vector<Case> cases = {
      {"a new asset", nothing, "Mira", std::nullopt, false, "Mira|:P", false},
      {"a new asset and variant", nothing, "Mira", " Young ", false, "Mira|Default:-|Young:P", false},
      {"an asset without master", add_mira, "mira", std::nullopt, false, "Mira|:P", false},
      {"an asset with a master", mira_with_master, "Mira", std::nullopt, false,
       "Mira already has an image. Name this one, like Old", false},
      {"an asset with variants", mira_old, "Mira", "   ", false, "Mira already has an image. Name this one, like Old",
       false},
      {"an asset in another kind", add_mira, "Mira", std::nullopt, true, "Mira is already in Characters", false},
      {"a variant without master", mira_old, "Mira", "old", false, "Mira|Default:-|Old:P", false},
      {"a variant with a master", mira_old_locked, "Mira", "old", false, "Mira · Old already exists", false},
      {"a first variant", mira_with_master, "Mira", "Old", false, "Mira|Default:Q|Old:P", false},
      {"a first named default", mira_with_master, "Mira", "default", false,
       "Mira's first look becomes Default; name this one something else", false},
      {"a picture already held", young_holds_p, "Rex", std::nullopt, false, "This frame is already Mira · Young",
       false},
      {"a bad name", nothing, "Mi@ra", std::nullopt, false, "Names can't contain @ or ·", false},
  };
  for (const Case& c : cases) {
    // Each case has a film of its own, so a Mira made by one case can't be found by the next.
    Setup s{film(), "", ""};
    auto p = image(s.f.id, run(s.f.id, s.f.s01), s.f.s01);
    c.setup(*this, s, p);
    // The count shows an added folder and the list of ids a changed master. Both are needed, since
    // a moved master leaves the count as it was. The text is taken after the setup, so only the
    // marking can alter it.
    const std::string before =
        q(fmt::format("SELECT COUNT(*), group_concat(locked_image_id) FROM scenes WHERE "
                      "project_id = '{}'",
                      s.f.id));
    auto marked = assets::mark_image(db(), s.f.id, p, c.in_props ? s.f.props : s.f.characters, c.name,
                                     c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt);
    std::string result;
    if (marked) {
      const auto& a = marked.value().asset;
      result = a.name + "|";
      for (std::size_t i = 0; i < a.variants.size(); ++i) {
        const auto& v = a.variants[i];
        if (i > 0) result += "|";
        // An asset without variants still has one entry, with an empty name, which is why a lone
        // master reads "Mira|:P". A dash is an entry without a master, and Q any picture other
        // than P.
        const std::string held = !v.image_id ? "-" : *v.image_id == p ? "P" : "Q";
        result += v.name + ":" + held;
      }
      EXPECT_EQ(marked.value().rewritten, c.rewritten) << c.what;
    } else {
      result = refusal(marked.error());
      EXPECT_EQ(
          q(fmt::format("SELECT COUNT(*), group_concat(locked_image_id) FROM scenes WHERE project_id = '{}'", s.f.id)),
          before)
          << c.what;  // a refusal leaves nothing
    }
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST_F(Marks, AMarkThatMakesDefaultRewritesTheDraftAndMastersNeverMoveByThemselves) {
  auto f = film();
  auto p = image(f.id, run(f.id, f.s01), f.s01);
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  draft(f.id, "@Mira smiles");
  // Mira has no variants yet, so asking for Young also makes Default. The bare token @Mira then
  // has to become @Mira·Default, and `rewritten` reports it. Mira herself is found by name, not
  // made again.
  auto marked = assets::mark_image(db(), f.id, p, f.characters, "Mira", "Young");
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_TRUE(marked.value().rewritten);
  EXPECT_EQ(prompt_of(f.id), "@Mira·Default smiles");
  EXPECT_EQ(marked.value().asset.id, mira);

  EXPECT_EQ(refusal(assets::mark_image(db(), f.id, p, f.characters, "Other", std::nullopt).error()),
            "This frame is already Mira · Young");
  // Index 1 is Young, as the Default made along with it comes first. The picture must be released
  // by hand: marking it as Other was refused while Young held it and works once it is free.
  auto young = marked.value().asset.variants[1].id;
  ASSERT_TRUE(assets::unmark(db(), f.id, young));
  EXPECT_TRUE(assets::mark_image(db(), f.id, p, f.characters, "Other", std::nullopt));
}

}  // namespace

// The film's vocabulary in prompts: labels, mentions, the "@" token check, unattached names,
// references the model writes, the scene a call names and the asset a library tool names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/film/video/tokens.hpp"
#include "core/repo/assets.hpp"
#include "tests/core/film/tools_fixture.hpp"

namespace {

namespace video = quorvella_core::film::video;
using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;
using quorvella_gen::models::RefKind;

// A hit counts only if the characters on both sides are neither letters nor digits. The match is
// case-sensitive, and an empty name is never found.
TEST(Mentions, AWholeWordWithNoLetterOrDigitBesideIt) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
  };
  // In "Annabel and Anna" the first hit fails and the search has to go on to the second. "ÉAnna"
  // needs the character before the hit read as a whole letter, not as a lone UTF-8 byte, while the
  // middle dot in "Anna·Young" is no letter and ends the word.
  for (const Case& c : std::vector<Case>{{"Anna's coat", "Anna", true},
                                         {"(Anna)", "Anna", true},
                                         {"Anna", "Anna", true},
                                         {"Annabel sings", "Anna", false},
                                         {"JoAnna sings", "Anna", false},
                                         {"ÉAnna", "Anna", false},
                                         {"Anna2", "Anna", false},
                                         {"Annabel and Anna", "Anna", true},
                                         {"Anna\u00b7Young", "Anna", true},
                                         {"anna", "Anna", false},
                                         {"anything", "", false}}) {
    EXPECT_EQ(video::mentions(c.text, c.name), c.found) << c.text << " / " << c.name;
  }
}

// A small library for the tests below: Anna with the variants Young and Older, Ben with none, and
// Élan, whose first letter isn't ASCII. Variants are folders whose parent is the asset, and no
// folder has a locked picture until a test locks one.
class Vocabulary : public quorvella_test::FilmTools {
 protected:
  Vocabulary() {
    anna = folder(f.id, "asset", "Anna", f.characters, 0, quorvella_test::at(1));
    young = folder(f.id, "variant", "Young", anna, 0, quorvella_test::at(2));
    older = folder(f.id, "variant", "Older", anna, 1, quorvella_test::at(3));
    ben = folder(f.id, "asset", "Ben", f.characters, 0, quorvella_test::at(4));
    elan = folder(f.id, "asset", "\u00c9lan", f.props, 0, quorvella_test::at(5));
  }
  // Read from the database on each call, so a picture locked in the middle of a test shows up in
  // the next call.
  std::vector<quorvella_core::repo::assets::AssetView> assets() const {
    return quorvella_core::repo::assets::list_assets(db(), f.id).value();
  }
  std::vector<video::Label> labels() const { return video::library_labels(assets()); }
  // Folds success and refusal into one string, so a table of cases can hold either in the same
  // column.
  std::string answer(const quorvella_core::Result<std::string>& r) const { return r ? r.value() : r.error().to_string(); }

  // Folder ids; a reference to one is written "var:" plus the id, for an asset and a variant
  // alike.
  std::string anna, young, older, ben, elan;
};

// With the longest first, a search down the list meets Anna·Young before Anna, which is its
// prefix. Length is counted in characters: Élan has 4, like Anna, and stays behind it, though its
// 5 bytes would put it ahead. Young and Older tie as well and keep the library's order.
TEST_F(Vocabulary, LabelsGoLongestFirstAndKeepTheirOrderOtherwise) {
  const std::vector<video::Label> want{{"Anna\u00b7Young", "var:" + young},
                                       {"Anna\u00b7Older", "var:" + older},
                                       {"Anna", "var:" + anna},
                                       {"\u00c9lan", "var:" + elan},
                                       {"Ben", "var:" + ben}};
  EXPECT_EQ(labels(), want);
}

TEST_F(Vocabulary, TokensMustNameAnAttachedReference) {
  GenSettings s;
  Ref attached = Ref::make("var:" + anna, RefKind::plain);
  attached.label = "Anna";
  // Two references, so @img1 is Anna's picture and @img2 is img:x; @img0 and @img3 fall just
  // outside the range.
  s.references = {attached, Ref::make("img:x", RefKind::plain)};
  struct Case {
    std::string prompt;
    std::string error;
  };
  // Anna is attached, but that doesn't cover her variant: @Anna·Young is read as the longer label
  // and needs its own reference.
  const std::string young_missing = fmt::format(
      "rejected: The prompt says @Anna\u00b7Young, but its picture isn't in `references`: add var:{} (or "
      "\"@Anna\u00b7Young\")",
      young);
  // A token that is no label or picture number passes as plain text: @imgur, @Benedict although it
  // begins with Ben, and the 23-digit number, too large for a 64-bit integer. Case is ignored when
  // looking for a label, É included. A wrong case is reported for the attached @anna, but @élan,
  // which isn't attached, gets the missing reference instead.
  for (const Case& c : std::vector<Case>{
           {"@img2 walks by @Anna, smiling", "ok"},
           {"@img1", "ok"},
           {"@img3 waves",
            "rejected: @img3 isn't one of the references (there are 2); @imgN is the Nth entry of `references`"},
           {"@img0", "rejected: @img0 isn't one of the references (there are 2); @imgN is the Nth entry of `references`"},
           {"@imgur and @img99999999999999999999999", "ok"},
           {"@Anna\u00b7Young waves", young_missing},
           {"@anna waves", "rejected: Write @Anna exactly as the asset is named"},
           {"@sunset over the bay", "ok"},
           {"@Benedict, not a name here", "ok"},
           {"a mail@ and @ alone", "ok"},
           {"@Anna then @Ben", fmt::format("rejected: The prompt says @Ben, but its picture isn't in `references`: add "
                                           "var:{} (or \"@Ben\")",
                                           ben)},
           {"@\u00e9lan", fmt::format("rejected: The prompt says @\u00c9lan, but its picture isn't in `references`: "
                                      "add var:{} (or \"@\u00c9lan\")",
                                      elan)},
       }) {
    auto r = video::check_tokens(c.prompt, s, labels());
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.prompt;
  }
}

TEST_F(Vocabulary, UnattachedNamesAreTheNamedAssetsWithPicturesNotAttached) {
  // Only Anna's variants get a picture. Ben is named in the prompt too but has none to attach, so
  // he must not be reported.
  lock(young, image(f.id, run(f.id, f.s01), young));
  lock(older, image(f.id, run(f.id, f.s01), older));
  GenSettings s;
  const std::string prompt = "ANNA meets Ben by the sea";
  // One entry per asset, listing the tokens that have a picture. The prompt's ANNA still finds
  // Anna, so case doesn't matter here, unlike in mentions().
  EXPECT_EQ(video::unattached_names(prompt, s, assets()),
            std::vector<std::string>{"Anna (@Anna\u00b7Young, @Anna\u00b7Older)"});
  // Attaching one variant, or the asset itself, is enough to silence the whole asset; the other
  // variant isn't asked for.
  for (const std::string& source : {"var:" + older, "var:" + anna}) {
    s.references = {Ref::make(source, RefKind::plain)};
    EXPECT_TRUE(video::unattached_names(prompt, s, assets()).empty()) << source;
  }
  s.references = {Ref::make("img:x", RefKind::plain)};
  // Empty because of the prompt, not the reference: Annabel isn't Anna, and Ben has no picture.
  EXPECT_EQ(video::unattached_names("Annabel meets Ben", s, assets()), std::vector<std::string>{});
}

TEST_F(Vocabulary, ReferencesResolveAgainstThisFilm) {
  const std::string shot = image(f.id, run(f.id, f.s01), f.s01);
  const auto other = film("Other");
  // An asset of the same name in another film: its id exists in the database, so only a check
  // against this film can refuse it.
  const std::string stranger = folder(other.id, "asset", "Anna", other.characters);
  struct Case {
    std::string text;
    std::string answer;
  };
  // Names are matched without regard to case or to blanks around the text and the dot, and @Anna
  // gives the asset's own id, not its first variant. A bare word isn't looked up as a name:
  // without "@" or a known prefix it is refused.
  for (const Case& c : std::vector<Case>{
           {"@Anna \u00b7 Young", "var:" + young},
           {"  @anna\u00b7young ", "var:" + young},
           {"@BEN", "var:" + ben},
           {"@Anna", "var:" + anna},
           {"@Zed", "rejected: No asset called @Zed; scene_cast and list_assets show each one's @name"},
           {"var:" + older, "var:" + older},
           {"var:" + stranger, fmt::format("rejected: No asset {}, in this film; see scene_cast or list_assets", stranger)},
           {"img:" + shot, "img:" + shot},
           {"up:nope", "rejected: No upload nope in this film"},
           {"sunset", "rejected: sunset isn't a reference: write @Name, var:<id>, img:<image_id> or up:<upload_id>"},
       }) {
    EXPECT_EQ(answer(video::resolve_source(db(), f.id, labels(), c.text)), c.answer) << c.text;
  }
  EXPECT_FALSE(video::resolve_source(db(), f.id, labels(), "img:nope"));
}

TEST_F(Vocabulary, TheSceneByIdThenByCode) {
  struct Case {
    std::string args;
    std::string scene;
  };
  // "scene" wins over "scene_code" and takes an id or a code in either case, so s01 beats S09. A
  // number there is passed over and scene_code is used, but a blank string is not: it is refused
  // even with a good code beside it.
  for (const Case& c : std::vector<Case>{
           {fmt::format(R"({{"scene": "{}"}})", f.s01), f.s01},
           {R"({"scene_code": " S01 "})", f.s01},
           {R"({"scene": "s01", "scene_code": "S09"})", f.s01},
           {R"({"scene": 5, "scene_code": "S01"})", f.s01},
           {fmt::format(R"({{"scene": "{}"}})", anna), "rejected: Anna isn't a scene; videos are made for scenes"},
           {R"({"scene": "  ", "scene_code": "S01"})", "rejected: pass scene (its code, like S01)"},
           {"{}", "rejected: pass scene (its code, like S01)"},
           {"null", "rejected: pass scene (its code, like S01)"},
       }) {
    auto r = video::scene_arg(db(), f.id, js(c.args));
    EXPECT_EQ(r ? r.value().id : r.error().to_string(), c.scene) << c.args;
  }
  // Checked apart from the table because only the code's presence in the message is pinned, not
  // its wording.
  auto unknown = video::scene_arg(db(), f.id, js(R"({"scene": "S09"})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("S09"), std::string::npos) << unknown.error().to_string();
}

// The name is what remains after dropping leading "@" signs, everything from the dot on, and outer
// blanks. The part after the dot isn't checked: Mia has no variant Coat, yet @Mia·Coat finds her,
// and the refusal of @Zed·Coat names only Zed.
TEST_F(Vocabulary, AnAssetByTheNameTheModelWrites) {
  const std::string mia = folder(f.id, "asset", "Mia", f.characters, 0, quorvella_test::at(6));
  struct Case {
    std::string text;
    std::string asset;
  };
  // Only ASCII letters are matched without regard to case here: ÉLAN finds Élan, while élan
  // doesn't, although check_tokens recognises it. Without a dot nothing is cut off, so "Mia Coat"
  // is looked up as one name.
  for (const Case& c : std::vector<Case>{
           {"@Mia\u00b7Coat", mia},
           {"  mia  ", mia},
           {"@@MIA", mia},
           {"@ Mia \u00b7 Coat", mia},
           {"Mia Coat", "rejected: No asset called Mia Coat; see list_assets"},
           {"\u00c9LAN", elan},
           {"\u00e9lan", "rejected: No asset called \u00e9lan; see list_assets"},
           {"@Zed\u00b7Coat", "rejected: No asset called Zed; see list_assets"},
       }) {
    auto r = surface->find_asset(f.id, c.text);
    EXPECT_EQ(r ? r.value().id : r.error().to_string(), c.asset) << c.text;
  }
}

}  // namespace

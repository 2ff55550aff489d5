// The write tools the dispatcher carries out itself, and the composer helpers they share.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/film/composer.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/generator.hpp"
#include "gen/models/settings_json.hpp"
#include "tests/core/film/tools_fixture.hpp"

namespace {

namespace json = boost::json;
namespace film = quorvella_core::film;
using quorvella_test::FilmTools;

// Adds two direct database reads to the fixture, so the tests can compare what is stored with what
// a tool replied.
class FilmWrites : public FilmTools {
 protected:
  // The time in liked_at is reduced to a flag, which arrives here as the text "1" or "0";
  // comparisons must be made with strings.
  std::string liked(const std::string& image) const {
    return q(fmt::format("SELECT liked_at IS NOT NULL FROM images WHERE id = '{}'", image));
  }
  std::int64_t revision() const {
    return quorvella_core::repo::generator::get_generator(db(), f.id).value().revision;
  }
};

TEST_F(FilmWrites, LikeImageLikesUnlessToldFalseAndAsksBeforeUnlikingAPlacedPicture) {
  const std::string r = run(f.id, f.s01);
  const std::string a = image(f.id, r, f.s01), b = image(f.id, r, f.s01);
  // The text "false" is not the boolean false, so this still likes the picture. The doubled braces
  // are fmt's escape for a literal brace; the single pair takes the id.
  EXPECT_EQ(refused("like_image", js(fmt::format(R"({{"image_id": "{}", "liked": "false"}})", a))), "ok");
  EXPECT_EQ(liked(a), "1");
  // Takes away the events gathered so far, so that the exact list compared below holds only what
  // the unlike sends.
  events();

  // On no canvas: unliked, the run and the film's canvases told.
  auto out = call("like_image", js(fmt::format(R"({{"image_id": "{}", "liked": false}})", a)));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("value"), js(fmt::format(R"({{"image_id": "{}", "liked": false, "ok": true}})", a)));
  EXPECT_EQ(liked(a), "0");
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "run_changed", "canvas_changed"}));

  // On a canvas: a card asks, nothing changes.
  ASSERT_TRUE(call("like_image", js(fmt::format(R"({{"image_id": "{}"}})", b))));
  // Placing the picture is what makes the difference: the same arguments that unliked the first
  // picture at once now lead to a card.
  card(canvas(f.id), b);
  events();
  // Asking the operator counts as a successful call, not a refusal. That nothing was changed shows
  // only in the text, in the like still stored and in the absence of run_changed and
  // canvas_changed.
  auto asked = call("like_image", js(fmt::format(R"({{"image_id": "{}", "liked": false}})", b)));
  ASSERT_TRUE(asked) << asked.error().to_string();
  EXPECT_EQ(asked.value().at("text"),
            "It's placed on a canvas, so the operator got a card to confirm the unlike. Nothing changed yet; end your "
            "turn.");
  EXPECT_EQ(liked(b), "1");
  EXPECT_EQ(cards(), std::vector<json::value>{js(fmt::format(R"({{"image_id": "{}", "kind": "unlike"}})", b))});
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "message_added"}));

  // Only the part that names the image is looked for, so the wording around it may change without
  // breaking this test.
  const std::string other = refused("like_image", js(R"({"image_id": "img_elsewhere"})"));
  EXPECT_NE(other.find("image img_elsewhere in this project"), std::string::npos) << other;
}

TEST_F(FilmWrites, PresentOptionsCarriesTheOptionsAsGiven) {
  // One and seven options lie just outside the accepted range of 2 to 6, and a comma-separated
  // string is not taken as a list.
  for (const char* args : {R"({"question": "?", "options": [1]})", R"({"question": "?", "options": [1,2,3,4,5,6,7]})",
                           R"({"question": "?", "options": "a, b"})"}) {
    EXPECT_EQ(refused("present_options", js(args)), "rejected: pass 2-6 options") << args;
  }
  // A missing question is refused, while the empty one in the next call is accepted: the key has
  // to be there, not the text.
  EXPECT_EQ(refused("present_options", js(R"({"options": [1, 2]})")), "rejected: pass question");
  // Six options is the upper bound, and each keeps its own JSON kind, null and nested list
  // included. The number 0 is not the boolean false, so the card still says allow_custom true.
  auto out = call("present_options", js(R"({"question": "", "options": ["a", 2, {"z": 1, "b": 2}, null, [1], true],
                                              "allow_custom": 0})"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("text"),
            "Shown to the operator as clickable options. End your turn now; their pick arrives as the next message.");
  // Boost.JSON compares objects without regard to key order, so "z" before "b" in the call equals
  // "b" before "z" here.
  EXPECT_EQ(cards(), std::vector<json::value>{js(R"({"allow_custom": true, "kind": "options",
      "options": ["a", 2, {"b": 2, "z": 1}, null, [1], true], "question": ""})")});
  ASSERT_TRUE(call("present_options", js(R"({"question": "q", "options": [1, 2], "allow_custom": false})")));
  EXPECT_EQ(cards().back().at("allow_custom"), false);
}

TEST_F(FilmWrites, ProposePromptWritesAPromptCardAndLeavesTheComposer) {
  // No arguments at all, a prompt of blanks and a prompt that is a number all end in the same
  // refusal.
  for (const char* args : {"null", R"({"prompt": "   "})", R"({"prompt": 5})"}) {
    EXPECT_EQ(refused("propose_prompt", js(args)), "rejected: pass prompt") << args;
  }
  // Kept for the comparison further down: a proposal must not move the composer's revision, or a
  // later write based on that revision would be refused.
  const std::int64_t before = revision();
  auto out = call("propose_prompt", js(R"({"prompt": " A fox ", "note": {"why": 1}, "count": 2})"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("text"),
            "Shown to the operator as a prompt card. Its one button, Use, puts it in the composer; they press Generate "
            "there. End your turn.");
  ASSERT_EQ(cards().size(), 1u);
  const json::value card = cards()[0];
  EXPECT_EQ(card.at("kind"), "prompt");
  EXPECT_EQ(card.at("note"), js(R"({"why": 1})"));
  // Blanks decide only whether there is a prompt at all; an accepted prompt keeps its leading and
  // trailing space.
  EXPECT_EQ(card.at("settings").at("prompt"), " A fox ");
  EXPECT_EQ(card.at("settings").at("count"), 2);
  // Both forms pass, so the test does not depend on an estimate being available for the chosen
  // settings.
  EXPECT_TRUE(card.at("est_cost_usd").is_number() || card.at("est_cost_usd").is_null());
  EXPECT_EQ(revision(), before);
  // The turn's focus picture must lead the references.
  surface->begin_turn_with_id(token, "t2", false, "img_focus");
  // The prompt is acceptable by itself, but the arguments put no references in front, so the
  // proposal is refused because img_focus does not lead.
  const std::string focus = refused("propose_prompt", js(R"({"prompt": "x"})"));
  EXPECT_NE(focus.find("The operator is asking about image img_focus"), std::string::npos) << focus;
}

TEST_F(FilmWrites, AddReferenceChecksItsSourceAndTheRevision) {
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  // The source is checked before the revision: with no id this message comes first, and with an id
  // but no revision the next one does.
  EXPECT_EQ(refused("add_reference", js(R"({"revision": 0})")), "rejected: pass image_id, or variant_id for an asset");
  EXPECT_EQ(refused("add_reference", js(fmt::format(R"({{"image_id": "{}"}})", img))),
            "rejected: pass the revision you read with get_generator");
  // The variant wins over the picture; it is checked by the composer's own edit.
  const std::string mira = quorvella_core::repo::assets::create_asset(db(), f.id, f.characters, "Mira").value();
  lock(mira, img);
  // Both ids are given, and the stored source starts with "var:", which shows that image_id was
  // passed over. Revision 0 is accepted because the composer has not been written yet.
  auto out = call("add_reference", js(fmt::format(R"({{"image_id": "{}", "variant_id": "{}", "revision": 0}})", img, mira)));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("value").at("references").at(0).at("source"), json::value("var:" + mira));
  // Read again after the successful write, since each accepted write raises the revision and the
  // checks below count from the current one.
  const std::int64_t now = revision();
  const std::string refs = refs_of(f.id);
  // A revision ahead of the stored one is refused like an old one: if now is 1, the message says
  // revision 8 (now 1). The references are compared afterwards to show that the refusal left them
  // alone.
  EXPECT_EQ(refused("add_reference", js(fmt::format(R"({{"image_id": "{}", "revision": {}}})", img, now + 7))),
            fmt::format("rejected: generator changed since revision {} (now {}); re-read it before writing", now + 7, now));
  EXPECT_EQ(refs_of(f.id), refs);
  // With the current revision the write goes through, raises it by exactly one and appends the
  // picture behind the references already there.
  auto added = call("add_reference", js(fmt::format(R"({{"image_id": "{}", "revision": {}}})", img, now)));
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(added.value().at("value").at("revision"), now + 1);
  EXPECT_EQ(added.value().at("value").at("references").as_array().back().at("source"), json::value("img:" + img));
  EXPECT_EQ(events().back(), "generator_changed");

  // Another film's picture or variant is refused before anything is written.
  const auto other = film("Other");
  const std::string theirs = image(other.id, run(other.id, other.s01), other.s01);
  // The revision passed here is the current one, so the refusal can only come from the picture
  // belonging to the other film.
  const std::string refused_other = refused("add_reference", js(fmt::format(R"({{"image_id": "{}", "revision": {}}})", theirs, now + 1)));
  EXPECT_NE(refused_other.find(fmt::format("image {} in this project", theirs)), std::string::npos) << refused_other;
  const std::string their_asset = quorvella_core::repo::assets::create_asset(db(), other.id, other.characters, "Ola").value();
  // A foreign variant is refused with a different wording than a foreign picture, so the two
  // messages are checked separately.
  EXPECT_EQ(refused("add_reference", js(fmt::format(R"({{"variant_id": "{}", "revision": {}}})", their_asset, now + 1))),
            "rejected: That image isn't in this project");
  // Still the value left by the last accepted write, which proves that neither refused call
  // counted as one.
  EXPECT_EQ(revision(), now + 1);
}

TEST_F(FilmWrites, SetGeneratorNeedsTheRevisionItRead) {
  // The revision has to be a whole JSON number. Missing arguments, a missing key, the text "0" and
  // the fraction 0.5 get the same answer, and none is rounded or converted.
  for (const char* args : {"null", R"({"prompt": "x"})", R"({"revision": "0"})", R"({"revision": 0.5})"}) {
    EXPECT_EQ(refused("set_generator", js(args)), "rejected: pass the revision you read with get_generator") << args;
  }
  const auto before = quorvella_core::repo::generator::get_generator(db(), f.id).value();
  // Arguments of the wrong kind or range are passed over instead of failing the call: count -1 and
  // a references string leave the old values, while the empty prompt is a proper value and is
  // written.
  auto out = call("set_generator", js(R"({"revision": 0, "prompt": "", "count": -1, "references": "img:x"})"));
  ASSERT_TRUE(out) << out.error().to_string();
  const json::value v = out.value().at("value");
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("revision"), 1);
  EXPECT_EQ(v.at("settings").at("count"), before.settings.count);
  EXPECT_EQ(v.at("settings").at("prompt"), "");
  EXPECT_EQ(events().back(), "generator_changed");
  // Revision 0 was good for one write only. Using it again is refused, so the prompt stays empty
  // and does not become "y"; a caller has to carry on from the revision in the last reply.
  EXPECT_EQ(refused("set_generator", js(R"({"revision": 0, "prompt": "y"})")),
            "rejected: generator changed since revision 0 (now 1); re-read it before writing");
  EXPECT_EQ(prompt_of(f.id), "");
}

TEST(FilmComposer, MergedLaysTheArgumentsOverTheComposer) {
  quorvella_core::film::GenSettings base;
  base.prompt = "base";
  base.model_id = "m1";
  base.aspect = "1:1";
  base.count = 4;
  base.resolution = "1K";
  base.references = {quorvella_gen::models::Ref::make("img:a", quorvella_gen::models::RefKind::plain)};
  // Set only so that the check on the merged result means something: merging must drop the video
  // settings even though no argument mentions them.
  base.video = quorvella_gen::models::VideoSettings{};
  const auto v = [](const char* t) { return quorvella_base::json::parse_strict(t).value(); };
  // Every value here is unusable for its field, by kind or by sign, so the result keeps the base's
  // count 4, resolution, aspect and references.
  auto same = film::merged(base, v(R"({"count": -1, "resolution": null, "references": "img:b", "aspect": 3})"));
  EXPECT_EQ(same.count, 4u);
  EXPECT_EQ(same.resolution, "1K");
  EXPECT_EQ(same.references, base.references);
  EXPECT_EQ(same.aspect, "1:1");
  EXPECT_FALSE(same.video);
  // A fraction is not rounded to 2 or 3; the base's count stays.
  EXPECT_EQ(film::merged(base, v(R"({"count": 2.5})")).count, 4u);
  // The list replaces the base's references instead of adding to them, so "img:b" is found at
  // index 0, where "img:a" was.
  auto changed = film::merged(base, v(R"({"prompt": "p", "model_id": "m2", "count": 1, "references": ["img:b"]})"));
  EXPECT_EQ(changed.prompt, "p");
  EXPECT_EQ(changed.model_id, "m2");
  EXPECT_EQ(changed.count, 1u);
  EXPECT_EQ(changed.references.at(0).source, "img:b");
  // A prompt handed over as the third parameter wins over the one in the arguments.
  EXPECT_EQ(film::merged(base, v(R"({"prompt": "p"})"), "given").prompt, "given");
}

TEST(FilmComposer, TheFocusPictureLeadsTheReferences) {
  using quorvella_gen::models::Ref;
  using quorvella_gen::models::RefKind;
  quorvella_core::film::GenSettings s;
  const auto v = [](const char* t) { return quorvella_base::json::parse_strict(t).value(); };
  // Turns a result without a value into text, so success and the full refusal can be compared in
  // the same way.
  const auto said = [](const quorvella_core::Result<void>& r) { return r ? std::string("ok") : r.error().to_string(); };
  // The refusal is built from this head, a middle sentence that appears only when the picture is
  // among the references but not first, and the tail.
  const std::string head =
      "rejected: The operator is asking about image f1. To change that image, put \"img:f1\" first in `references` "
      "(it is the base to edit).";
  const std::string tail = " Only if they want something new that should not look like it, pass ignore_focus_image: true.";
  // Without a focus picture there is nothing to require, so even empty references pass.
  EXPECT_EQ(said(film::require_focus(std::nullopt, s, nullptr)), "ok");
  EXPECT_EQ(said(film::require_focus("f1", s, nullptr)), head + tail);
  // The picture sits at index 1 and the message calls it reference 2, because positions are
  // counted from one for the reader.
  s.references = {Ref::make("img:a", RefKind::plain), Ref::make("img:f1", RefKind::plain)};
  EXPECT_EQ(said(film::require_focus("f1", s, nullptr)), head + " It is reference 2 now; move it to the front." + tail);
  EXPECT_EQ(said(film::require_focus("f1", s, v(R"({"ignore_focus_image": true})"))), "ok");
  // Only the boolean true lifts the requirement; the text "true" leaves the refusal as it was.
  EXPECT_EQ(said(film::require_focus("f1", s, v(R"({"ignore_focus_image": "true"})"))),
            head + " It is reference 2 now; move it to the front." + tail);
  std::swap(s.references[0], s.references[1]);
  EXPECT_EQ(said(film::require_focus("f1", s, nullptr)), "ok");
}

}  // namespace

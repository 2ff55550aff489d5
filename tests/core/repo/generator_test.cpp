// The person's composer: whole writes with a revision check, patches, the reference strip's edits
// and the clearing after a press.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/generator.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace generator = quorvella_core::repo::generator;
namespace json = quorvella_base::json;
namespace gm = quorvella_gen::models;
using quorvella_test::refusal;

// Each test starts with a film whose composer has never been written, so there is no row for it in
// generator_state.
class Composer : public quorvella_test::Records {
 protected:
  quorvella_test::Film f = film();

  // Reads the table directly. -1 means that no row is stored, which get_generator can't show,
  // since it answers revision 0 then.
  std::int64_t revision() const {
    const std::string r = q(fmt::format("SELECT revision FROM generator_state WHERE project_id = '{}'", f.id));
    return r.empty() ? -1 : std::stoll(r);
  }
  // Runs the strict parser and then the typed decoder. An error of either stage comes back in the
  // same form, so callers need one check for broken JSON and for a wrong shape.
  template <class T>
  static json::Read<T> decoded(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::move(v).error();
    return json::decode<T>(v.value());
  }
  // Applies the op given as JSON; the refusal's sentence, or the strip's sources.
  std::string edit(std::string_view op) {
    // The three outcomes share one string: "json: " and a message when the op can't be decoded,
    // the refusal's sentence, or the sources joined by spaces. A kind other than plain follows its
    // source, as in "img:1/character img:2".
    auto decoded_op = decoded<generator::RefOp>(op);
    if (!decoded_op) return "json: " + decoded_op.error().message;
    auto state = generator::edit_references(db(), f.id, decoded_op.value());
    if (!state) return refusal(state.error());
    std::string out;
    for (const auto& r : state.value().settings.references)
      out += (out.empty() ? "" : " ") + r.source + (r.kind == gm::RefKind::plain ? "" : "/" + std::string(gm::to_string(r.kind)));
    return out;
  }
};

TEST_F(Composer, WholeWritesCountRevisionsAndRefuseAStaleOne) {
  auto fresh = generator::get_generator(db(), f.id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.value().revision, 0);
  EXPECT_EQ(revision(), -1);  // reading stores nothing

  gm::GenSettings s = generator::new_composer();
  s.prompt = "a fox";
  // Video settings are put in on purpose: the write must succeed and answer without them.
  s.video = gm::VideoSettings{};
  // Revision 0 is what the fresh read gave, so it passes the check although no row exists yet.
  auto first = generator::set_generator(db(), f.id, s, 0);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first.value().revision, 1);
  EXPECT_FALSE(first.value().settings.video);
  // Without an expected revision the check is skipped. The settings are the same as before, yet
  // each write still counts one up, to 2 and then 3.
  EXPECT_EQ(generator::set_generator(db(), f.id, s, std::nullopt).value().revision, 2);
  EXPECT_EQ(generator::set_generator(db(), f.id, s, std::nullopt).value().revision, 3);
  s.prompt = "changed";
  // The caller names revision 2 while 3 is stored. The refusal gives both numbers, and neither the
  // revision nor the prompt may change.
  auto stale = generator::set_generator(db(), f.id, s, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(refusal(stale.error()), "generator changed since revision 2 (now 3); re-read it before writing");
  EXPECT_EQ(revision(), 3);
  EXPECT_EQ(prompt_of(f.id), "a fox");
  EXPECT_TRUE(generator::get_generator(db(), "prj_none").error().is(quorvella_core::Error::Kind::NotFound));
}

TEST_F(Composer, PatchesChangeOnlyWhatTheyCarryAndKeepTheStoredStrip) {
  // The stored references are deliberately no JSON, to show that a patch of another field neither
  // fails on them nor rewrites them.
  draft(f.id, "a fox", "not json");
  // Taken as the starting point, so the counts below don't depend on which revision the draft was
  // stored with.
  const std::int64_t at = revision();
  // The unknown key is ignored and doesn't make the patch fail.
  auto patch = decoded<generator::GenPatch>(R"({"count": 2, "extra": true})");
  ASSERT_TRUE(patch);
  auto patched = generator::patch_generator(db(), f.id, patch.value());
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched.value().settings.count, 2u);
  EXPECT_EQ(patched.value().settings.prompt, "a fox");
  EXPECT_EQ(revision(), at + 1);
  // Unreadable references stay as they were stored: the patch never touched the strip.
  EXPECT_EQ(refs_of(f.id), "not json");
  // An empty patch and a null field change no setting but are still writes, so the revision goes
  // from at + 1 to at + 3.
  for (std::string_view nothing : {"{}", R"({"resolution": null})"}) {
    ASSERT_TRUE(generator::patch_generator(db(), f.id, decoded<generator::GenPatch>(nothing).value()));
  }
  EXPECT_EQ(revision(), at + 3);
  // A negative count, a wrong type, a repeated key and an array in place of an object all fail
  // while decoding, before anything could reach the database.
  for (std::string_view bad : {R"({"count": -1})", R"({"prompt": 5})", R"({"count": 1, "count": 2})", "[1, 2]"}) {
    EXPECT_FALSE(decoded<generator::GenPatch>(bad)) << bad;
  }
  EXPECT_EQ(revision(), at + 3);
}

TEST_F(Composer, StripEdits) {
  const std::string a = image(f.id, run(f.id, f.s01), f.s01);
  const std::string b = image(f.id, run(f.id, f.s01), f.s01);
  const std::string c = image(f.id, run(f.id, f.s01), f.s01);
  const std::string hidden = image(f.id, run(f.id, f.s01), f.s01);
  hide("images", hidden);
  const auto g = film("Other");
  const std::string foreign = image(g.id, run(g.id, g.s01), g.s01);
  const std::string mira = folder(f.id, "asset", "Mira", f.characters);
  const std::string coat = folder(f.id, "variant", "Coat", mira, 0);
  // The id is computed from the source alone, so the steps can name a reference before it has been
  // added.
  const std::string ra = gm::ref_id("img:" + a);

  struct Step {
    std::string op;
    std::string answer;
  };
  // The steps share one strip, so their order matters and each answer builds on the ones before.
  // Positions past the end mean the end: adding c at 99 to "b a" gives "b a c", and moving a to 7
  // puts it last.
  const Step steps[] = {
      {R"({"op": "add", "source": "img:)" + a + "\"}", "img:" + a},
      {R"({"op": "add", "source": "img:)" + a + "\"}", "Already reference 1"},
      {R"({"op": "add", "source": "img:)" + b + R"(", "kind": "character", "at": 0})",
       "img:" + b + "/character img:" + a},
      {R"({"op": "add", "source": "img:)" + c + R"(", "at": 99})", "img:" + b + "/character img:" + a + " img:" + c},
      {R"({"op": "add", "source": "img:)" + hidden + "\"}", "That image isn't in this project"},
      {R"({"op": "add", "source": "img:)" + foreign + "\"}", "That image isn't in this project"},
      {R"({"op": "add", "source": "img:"})", "That image isn't in this project"},
      {R"({"op": "add", "source": "file:x"})", "That image isn't in this project"},
      {R"({"op": "add", "source": "var:scn_none"})", "That image isn't in this project"},
      {R"({"op": "add", "source": "var:)" + mira + "\"}", "@Mira has no locked image yet. Lock one in its tab."},
      {R"({"op": "move", "id": ")" + gm::ref_id("img:" + b) + R"(", "to": 2})",
       "img:" + a + " img:" + c + " img:" + b + "/character"},
      {R"({"op": "move", "id": ")" + ra + R"(", "to": 7})", "img:" + c + " img:" + b + "/character img:" + a},
      {R"({"op": "set_kind", "id": ")" + ra + R"(", "kind": "prop"})", "img:" + c + " img:" + b + "/character img:" + a + "/prop"},
      {R"({"op": "remove", "id": "r_000000000000"})", "That reference is no longer in the generator"},
      {R"({"op": "keep_first", "n": 9})", "img:" + c + " img:" + b + "/character img:" + a + "/prop"},
      {R"({"op": "remove", "id": ")" + ra + "\"}", "img:" + c + " img:" + b + "/character"},
      {R"({"op": "keep_first", "n": 0})", ""},
      {R"({"op": "fly"})", "json: unknown variant `fly`, expected one of `add`, `remove`, `set_kind`, `move`, `keep_first`"},
      {R"({"op": "move", "id": "x"})", "json: missing field `to`"},
  };
  // Every edit that answers a strip wrote once; a refusal or a bad op keeps the revision.
  std::int64_t expected = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(edit(s.op), s.answer) << s.op;
    // A strip is known by being empty or starting with "img:"; no refusal in the table starts so.
    // Nine steps count, among them keep_first with 9, which writes although it drops nothing.
    if (s.answer.empty() || s.answer.starts_with("img:")) ++expected;
    EXPECT_EQ(revision(), expected) << s.op;
  }

  // An asset without a picture of its own stands for its variant's.
  lock(coat, image(f.id, run(f.id, coat), coat));
  // The same source was refused in the steps above. Now that Coat has a locked image it is
  // accepted, and the strip names the asset, not the variant. The last step emptied the strip, so
  // this entry stands alone.
  EXPECT_EQ(edit(R"({"op": "add", "source": "var:)" + mira + "\"}"), "var:" + mira);
}

TEST_F(Composer, TheModelBoundsTheStrip) {
  gm::GenSettings s = generator::new_composer();
  s.model_id = "ltx-2.5-fast";
  ASSERT_TRUE(generator::set_generator(db(), f.id, s, std::nullopt));
  const std::string a = image(f.id, run(f.id, f.s01), f.s01);
  const std::string add = R"({"op": "add", "source": "img:)" + a + "\"}";
  // Only the end of the sentence is compared, so the test doesn't depend on how the model is named
  // at its start.
  EXPECT_NE(edit(add).find(" takes 0 references; remove one first"), std::string::npos);
  s.model_id = "no-such-model";
  // The write accepts a model that isn't known; it is the edit of the strip that refuses it.
  ASSERT_TRUE(generator::set_generator(db(), f.id, s, std::nullopt));
  EXPECT_EQ(edit(add), "unknown model no-such-model");
  // Both revisions come from the two whole writes, so the refused edits stored nothing.
  EXPECT_EQ(revision(), 2);
}

TEST_F(Composer, ClearingAfterAPressSkipsAChangedComposer) {
  gm::GenSettings s = generator::new_composer();
  s.prompt = "a fox";
  s.count = 2;
  s.resolution = "2K";
  s.references.push_back(gm::Ref::make("up:upl_1", gm::RefKind::plain));
  ASSERT_TRUE(generator::set_generator(db(), f.id, s, std::nullopt));
  // The stored revision is 1, so a clear for revision 0 is skipped. It answers false and not an
  // error, and what was typed stays.
  EXPECT_FALSE(generator::clear_after_generate(db(), f.id, 0).value());
  EXPECT_EQ(prompt_of(f.id), "a fox");
  // With the matching revision the prompt and references go, while count and resolution stay for
  // the next press. Clearing is a write too, so the revision becomes 2.
  EXPECT_TRUE(generator::clear_after_generate(db(), f.id, 1).value());
  auto state = generator::get_generator(db(), f.id).value();
  EXPECT_EQ(state.revision, 2);
  EXPECT_EQ(state.settings.prompt, "");
  EXPECT_TRUE(state.settings.references.empty());
  EXPECT_EQ(state.settings.count, 2u);
  EXPECT_EQ(state.settings.resolution, "2K");
}

}  // namespace

// Labels and looks of assets and variants, the draft's tokens, and the references of runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

#include "core/repo/assets.hpp"
#include "core/repo/generator.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

using quorvella_test::refusal;

namespace assets = quorvella_core::repo::assets;
namespace generator = quorvella_core::repo::generator;
namespace gm = quorvella_gen::models;
using quorvella_core::Error;

// The helpers read and plant rows for one film. A nullopt from label() means the id is no live
// asset or variant of that film, while a label whose image_id is empty means the folder is there
// but has no picture to show.
class Labels : public quorvella_test::Repo {
 protected:
  // A failed query and an absent label both come back as nullopt, so the failure is recorded here.
  // Without that, the tests that expect nullopt would also pass on a broken query.
  std::optional<assets::VariantLabel> label(const std::string& project, const std::string& folder) const {
    auto l = assets::variant_label_conn(*db().conn(), project, folder);
    EXPECT_TRUE(l) << l.error().to_string();
    return l ? l.value() : std::nullopt;
  }
  // No label and a label without a picture fold into the same nullopt here. A test that must tell
  // them apart calls label().
  std::optional<std::string> look(const std::string& project, const std::string& folder) const {
    auto l = label(project, folder);
    return l ? l->image_id : std::nullopt;
  }
  // A run whose settings hold `refs` (JSON array).
  std::string run_with(const std::string& project, const std::string& refs) {
    auto r = run(project, std::nullopt);
    // fmt turns the doubled braces into single ones. `refs` is pasted in as it is, so it must be
    // valid JSON and hold no single quote, which would end the SQL literal.
    sql(fmt::format(R"(UPDATE runs SET settings_json = '{{"prompt":"","model_id":"m","aspect":"1:1","count":1,)"
                    R"("references":{}}}' WHERE id = '{}')",
                    refs, r));
    return r;
  }
};

TEST_F(Labels, AFoldersLabelKindAndLook) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto p = image(f.id, run(f.id, mira), mira);
  lock(mira, p);
  auto l = label(f.id, mira);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->label, "Mira");
  EXPECT_EQ(l->asset, "Mira");
  EXPECT_EQ(l->kind, "character");
  EXPECT_EQ(l->kind_name, "Characters");
  EXPECT_EQ(l->image_id, p);

  // Mira's own master goes first, so that her look has to come from a variant. B at position 1 is
  // then locked before A at position 0, which shows that position decides and not the order of
  // locking.
  sql(fmt::format("UPDATE scenes SET locked_image_id = NULL WHERE id = '{}'", mira));
  auto a = folder(f.id, "variant", "A", mira, 0);
  auto b = folder(f.id, "variant", "B", mira, 1);
  EXPECT_EQ(label(f.id, b)->label, "Mira·B");
  EXPECT_EQ(look(f.id, mira), std::nullopt);
  auto q_pic = image(f.id, run(f.id, b), b);
  lock(b, q_pic);
  EXPECT_EQ(look(f.id, mira), q_pic);  // the first variant that has a master
  auto r_pic = image(f.id, run(f.id, a), a);
  lock(a, r_pic);
  EXPECT_EQ(look(f.id, mira), r_pic);
  lock(mira, p);
  EXPECT_EQ(look(f.id, mira), p);  // its own master first
  hide("images", r_pic);
  EXPECT_EQ(look(f.id, a), std::nullopt);

  auto gone = folder(f.id, "variant", "Gone", mira, 2);
  mark_deleted(gone);
  auto other = film();
  auto theirs = folder(other.id, "asset", "Mira", other.characters);
  // A scene, a kind folder, a deleted variant and another film's asset. The last has the right
  // name but is asked for under the wrong project. Each must give an empty label and no error.
  for (const std::string& id : {f.s01, f.characters, gone, theirs}) EXPECT_EQ(label(f.id, id), std::nullopt) << id;
}

TEST_F(Labels, TheDraftIsRewrittenOnlyWhenItsTokensChange) {
  auto f = film();
  folder(f.id, "asset", "Mira", f.characters);
  // One token of four is exactly Mira. @Mirabel only begins with it, @Mira·Old names a variant and
  // @mira differs in case, so all three must survive the rewrite.
  draft(f.id, "@Mira runs, @Mirabel and @Mira·Old wait, @mira too");
  auto k = db().conn();
  EXPECT_TRUE(assets::rewrite_draft(*k, f.id, "Mira", "Mira·Default").value());
  EXPECT_EQ(quorvella_test::rows(*k, "SELECT prompt FROM generator_state"),
            "@Mira·Default runs, @Mirabel and @Mira·Old wait, @mira too");
  EXPECT_FALSE(assets::rewrite_draft(*k, f.id, "Nobody", "Someone").value());
  // The call for Nobody found no token, so it must leave the row alone. Had it written, the
  // revision would have moved past the 2 that the real rewrite left.
  EXPECT_EQ(quorvella_test::rows(*k, "SELECT revision FROM generator_state"), "2");
  // Equal labels read nothing, not even a film that doesn't exist.
  EXPECT_FALSE(assets::rewrite_draft(*k, "prj_none", "Mira", "Mira").value());
  // Labels that differ make the call look up the draft, so here the unknown film does become an
  // error.
  auto missing = assets::rewrite_draft(*k, "prj_none", "Mira", "Mia");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "generator for prj_none");
}

TEST_F(Labels, ReferencesGetTheirLabelAndRoleUntilOneHasNoLook) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira);
  auto p = image(f.id, run(f.id, old), old);
  lock(old, p);
  auto cars = folder(f.id, "k_vehicles", "Vehicles");
  auto taxi = folder(f.id, "asset", "Taxi", cars);
  lock(taxi, image(f.id, run(f.id, taxi), taxi));
  auto gone = folder(f.id, "asset", "Gone", f.props);
  mark_deleted(gone);

  // The references are worked through in order, and the deleted asset stands last. The refusal
  // counts from one, so index 2 is "Reference 3", and what was already filled in for the earlier
  // ones stays in `s`. The plain picture gets no label.
  gm::GenSettings s;
  s.references = {gm::Ref::make("img:" + p, gm::RefKind::plain), gm::Ref::make("var:" + old, gm::RefKind::character),
                  gm::Ref::make("var:" + gone, gm::RefKind::prop)};
  EXPECT_EQ(refusal(assets::label_refs(db(), f.id, s).error()), "Reference 3 is no longer an asset");
  EXPECT_EQ(s.references[0].label, std::nullopt);
  EXPECT_EQ(s.references[1].label, "Mira·Old");
  EXPECT_EQ(s.references[1].role, "a character");

  // The reference comes in as plain and still gets a vehicle's role, so the role follows the kind
  // folder the asset lies in and not the RefKind it was made with.
  s.references = {gm::Ref::make("var:" + taxi, gm::RefKind::plain)};
  ASSERT_TRUE(assets::label_refs(db(), f.id, s));
  EXPECT_EQ(s.references[0].role, "a vehicle");

  // Old itself still exists and only its locked picture is hidden. That is a different refusal
  // from the deleted asset above: it names the token and not the reference's number.
  hide("images", p);
  s.references = {gm::Ref::make("var:" + old, gm::RefKind::plain)};
  EXPECT_EQ(refusal(assets::label_refs(db(), f.id, s).error()),
            "@Mira·Old has no locked image yet. Lock one in its tab.");
}

TEST_F(Labels, TheLookAReferenceSends) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  // A never gets a master, so the look of Mira must pass over it and reach B.
  folder(f.id, "variant", "A", mira, 0);
  auto b = folder(f.id, "variant", "B", mira, 1);
  EXPECT_EQ(refusal(assets::variant_image(db(), f.id, mira).error()), "@Mira has no locked image yet");
  auto q_pic = image(f.id, run(f.id, b), b);
  lock(b, q_pic);
  auto sent = assets::variant_image(db(), f.id, mira);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent.value().id, q_pic);
  // A scene's id is answered with NotFound, whereas an asset without a look gets a refusal
  // sentence.
  auto stranger = assets::variant_image(db(), f.id, f.s01);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is(Error::Kind::NotFound));
  EXPECT_EQ(*stranger.error().text(), "Asset " + f.s01);
}

TEST_F(Labels, ARunsReferencesShowThePicturesItSent) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira);
  auto sent = image(f.id, run(f.id, old), old);
  auto now = image(f.id, run(f.id, old), old);
  lock(old, now);  // the master changed after the run
  // Only `sent` gets its file. `now` stays without one, so that both values of `missing` show up
  // in the same answer.
  put_file(sent);
  const std::string refs =
      fmt::format(R"([{{"source":"img:{}"}},{{"source":"var:{}","label":"Mira·Young"}}])", now, old);
  auto r = run_with(f.id, refs);
  // The position counts from zero and matches the index in the settings' array, so this row
  // belongs to the variant reference. It makes the view show `sent` although the variant's master
  // is `now`. Reference 0 has no row and shows the picture its source names.
  sql(fmt::format("INSERT INTO run_references (run_id, position, image_id) VALUES ('{}', 1, '{}')", r, sent));

  auto views = assets::run_refs(db(), f.id, r);
  ASSERT_TRUE(views) << views.error().to_string();
  ASSERT_EQ(views.value().size(), 2u);
  const auto& v = views.value()[1];
  EXPECT_EQ(v.image_id, sent);
  EXPECT_EQ(v.label, "Mira·Young");  // the label the run recorded
  EXPECT_EQ(v.asset_kind, "character");
  EXPECT_EQ(v.thumb_path, q(fmt::format("SELECT thumb_path FROM images_here WHERE id = '{}'", sent)));
  EXPECT_EQ(v.w, 64);
  EXPECT_FALSE(v.missing);
  EXPECT_EQ(views.value()[0].image_id, now);
  EXPECT_TRUE(views.value()[0].missing);  // its file isn't here

  // Hiding a picture counts as missing even though its file is there. The id stays in the view,
  // while thumbnail and size go.
  hide("images", sent);
  const auto hidden = assets::run_refs(db(), f.id, r).value()[1];
  EXPECT_TRUE(hidden.missing);
  EXPECT_EQ(hidden.thumb_path, std::nullopt);
  EXPECT_EQ(hidden.w, std::nullopt);
  EXPECT_EQ(hidden.image_id, sent);

  // A run of pictures only is shown as the composer shows its references.
  auto plain = run_with(f.id, fmt::format(R"([{{"source":"img:{}"}}])", now));
  auto resolved =
      generator::resolve_refs(db(), f.id, std::vector<gm::Ref>{gm::Ref::make("img:" + now, gm::RefKind::plain)});
  // Comparing the written JSON makes every key that to_json writes count, so the two paths can't
  // drift apart in a single field.
  EXPECT_EQ(quorvella_base::json::write(generator::to_json(assets::run_refs(db(), f.id, plain).value()[0])),
            quorvella_base::json::write(generator::to_json(resolved.value()[0])));

  auto other = film();
  // The run exists, but under another film. The error names the run, just as for one that can't be
  // found.
  auto theirs = run_with(other.id, "[]");
  auto refused = assets::run_refs(db(), f.id, theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().text(), "run " + theirs);
}

}  // namespace

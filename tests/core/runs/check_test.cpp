/*
 * Pins what the check before a run reports: the first blocker in a fixed order, the resolution and
 * the estimated price. Blockers are rendered as one text, so kind, message, index and keep are
 * compared together. The tests pass needs_key themselves, so a local film and an account film
 * differ here only in that flag.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/runs/check.hpp"
#include "tests/core/runs/local.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace models = quorvella_gen::models;

struct CheckWith : quorvella_test::Local {
  // The blocker as "kind|text|index|keep", or "none".
  std::string blocked(const models::GenSettings& s, bool needs_key = true) {
    auto check = runner.check_with(f.id, s, needs_key);
    // An error means that the check itself could not be made. It gets its own prefix so that it
    // can't pass for a blocker or for "none".
    if (!check) return "error " + check.error().to_string();
    const auto& b = check.value().blocker;
    if (!b) return "none";
    // The index counts from 0 and the message from 1, so "Reference 2" goes with index 1. A dash
    // stands for an absent number, which keeps it apart from a real 0.
    return fmt::format("{}|{}|{}|{}", b->kind, b->text, b->index ? std::to_string(*b->index) : "-",
                       b->keep ? std::to_string(*b->keep) : "-");
  }
  std::vector<std::string> pictures(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("img:" + picture(f.id, f.s01));
    return out;
  }
};

TEST_F(CheckWith, BlockersInTheirOrder) {
  const auto two = pictures(2);
  const auto five = pictures(5);
  auto six = five;
  six.push_back(two[0]);
  // Both the start frame and the prompt are at fault here, so the case shows which of the two is
  // reported.
  auto video = settings("kling-4", "  ");
  video.video = models::VideoSettings{models::Ref::make("img:gone", models::RefKind::plain), std::nullopt, 5, false};
  auto end_only = settings("kling-4");
  end_only.video = models::VideoSettings{std::nullopt, models::Ref::make("img:gone", models::RefKind::plain), 5, false};
  auto hidden_second = two;
  // This picture is made first and then hidden, unlike "img:gone", which was never made.
  const std::string hidden = picture(f.id, f.s01);
  hide("images", hidden);
  hidden_second[1] = "img:" + hidden;
  auto bad_count = settings("nano-banana-2");
  bad_count.count = 0;
  auto no_refs = settings("ltx-2.5-fast", "x", {two[0]});
  no_refs.video = models::VideoSettings{std::nullopt, std::nullopt, 6, false};

  struct Case {
    std::string what;
    models::GenSettings s;
    bool needs_key;
    std::string want;
  };
  // No key is stored while these cases run, so the first two differ only in needs_key. With a
  // limit of 4, five references are 1 over and six are 2 over, and keep is 4 both times. A model
  // that takes none gives keep 0.
  const std::vector<Case> cases = {
      {"no key, local film", settings("nano-banana-2"), true, "setup|Add your key in Settings|-|-"},
      {"no key, account film", settings("nano-banana-2"), false, "none"},
      {"start before empty", video, false, "start|Start is missing|-|-"},
      {"end", end_only, false, "end|End is missing|-|-"},
      {"second reference hidden", settings("nano-banana-2", "x", hidden_second), false,
       "reference|Reference 2's image was deleted|1|-"},
      {"one over", settings("flux-2-dev", "x", five), false, "over_cap|1 reference over FLUX.2 [dev]'s limit of 4|-|4"},
      {"two over", settings("flux-2-dev", "x", six), false, "over_cap|2 references over FLUX.2 [dev]'s limit of 4|-|4"},
      {"takes none", no_refs, false, "over_cap|LTX-2.5 Fast takes no references|-|0"},
      {"blank prompt", settings("nano-banana-2", " \n\t"), false, "empty||-|-"},
      {"settings", bad_count, false, "settings|Nano Banana 2 makes 1-4 images per run|-|-"},
      {"fine", settings("nano-banana-2", "x", two), false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(c.s, c.needs_key), c.want) << c.what;

  // Once a key is there, the settings of the first case pass with needs_key still true.
  key();
  EXPECT_EQ(blocked(settings("nano-banana-2")), "none");
}

TEST_F(CheckWith, ReferencesPastTheLimitAreNotOpened) {
  // The fifth is missing, but the model takes four: only the count blocks.
  auto refs = pictures(4);
  // Looking up the fifth would find it missing and could give a "reference" blocker with index 4
  // instead of the count.
  refs.push_back("img:nothing");
  EXPECT_EQ(blocked(settings("flux-2-dev", "x", refs), false),
            "over_cap|1 reference over FLUX.2 [dev]'s limit of 4|-|4");
}

TEST_F(CheckWith, ResolutionAndPriceAlsoWhenBlocked) {
  // The empty prompt blocks the run, yet resolution and price are still filled in. A resolution
  // set in the settings, 2K here, comes back as it is.
  auto s = settings("nano-banana-2", "");
  auto check = runner.check_with(f.id, s, false).value();
  EXPECT_EQ(check.blocker->kind, "empty");
  EXPECT_EQ(check.resolution, "1K");
  EXPECT_EQ(check.est_cost_usd, 0.08);
  s.resolution = "2K";
  EXPECT_EQ(runner.check_with(f.id, s, false).value().resolution, "2K");

  // An unknown model is an error, not a blocker, as there is nothing to price or limit.
  auto unknown = runner.check_with(f.id, settings("no-such-model"), false);
  ASSERT_FALSE(unknown);
}

}  // namespace

// The capability snapshot the agent host gets with every "open", from the built-in catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/film/tool_capabilities/snapshot.hpp"
#include "gen/capabilities/catalogue.hpp"

namespace {

namespace tc = quorvella_core::film::tool_capabilities;
using Strings = std::vector<std::string>;

// Packs a row into one comparable string. The digits stand in this order: start, end, sound,
// references_need_start, has_r2v, always_audio. A missing price prints as "null", and
// std::to_string gives a price six decimals, so 0.235 reads "0.235000".
std::string flags(const tc::VideoModelCapability& c) {
  auto b = [](bool v) { return v ? "1" : "0"; };
  return c.id + " " + b(c.start) + b(c.end) + b(c.sound) + b(c.references_need_start) + b(c.has_r2v) +
         b(c.always_audio) + " " + (c.price_base_at_default ? std::to_string(*c.price_base_at_default) : "null");
}

TEST(ToolCapabilities, TheBuiltInCatalogue) {
  const tc::FilmCapabilities s = tc::snapshot();
  EXPECT_EQ(s.image_model_ids, (Strings{"nano-banana-2", "nano-banana-pro", "nano-banana-2.1", "seedream-4.5",
                                        "seedream-5-pro", "gpt-image-2.5", "flux-3", "kling-image-o3", "flux-2-dev"}));
  EXPECT_EQ(s.image_aspects, quorvella_gen::capabilities::all_aspects());
  EXPECT_EQ(s.image_resolutions, (Strings{"0.5K", "1K", "2K", "4K"}));
  // Spellings that differ only in case, such as 1080p and 1080P or 4k and 4K, stay separate
  // entries, and the order counts.
  EXPECT_EQ(s.video_resolutions, (Strings{"720p", "1080p", "480p", "360p", "4k", "480P", "768P", "1080P", "540p", "2K",
                                          "4K", "1440p", "2160p"}));
  ASSERT_EQ(s.video_models.size(), 10u);
  EXPECT_EQ(s.video_models.front().id, "kling-4");
  EXPECT_EQ(s.video_models.back().id, "ltx-2.5-fast");
  Strings telling;
  for (const auto& m : s.video_models) {
    if (m.id == "kling-4" || m.id == "kling-3-pro" || m.id == "vidu-q4" || m.id == "ltx-2.5-fast") telling.push_back(flags(m));
  }
  // 110011 for kling-4 reads: start and end frames, no sound switch, references without a start,
  // has_r2v and always_audio.
  EXPECT_EQ(telling, (Strings{"kling-4 110011 0.235000", "kling-3-pro 111100 0.112000", "vidu-q4 101011 0.066500",
                              "ltx-2.5-fast 111000 0.130000"}));

  const boost::json::value v = tc::to_json(s);
  EXPECT_EQ(v.at("video_models").at(0).at("id").as_string(), "kling-4");
  EXPECT_TRUE(v.at("video_models").at(0).at("durations").is_array());
}

TEST(ToolCapabilities, RowsWithoutAVideoBlockOrADefaultPrice) {
  // A copy of the catalogue's rows, so the edits below don't reach the catalogue itself.
  auto rows = quorvella_gen::capabilities::video_models();
  ASSERT_GE(rows.size(), 2u);
  rows[0].video.reset();
  // A resolution no other row has: finding it in the output would show that a row without a video
  // block still added its resolutions.
  rows[0].resolutions = {"9999p"};
  // Only the default resolution's price goes. The row must still be listed, with an empty price
  // that becomes JSON null.
  rows[1].price.per_second->erase(rows[1].default_resolution);
  tc::FilmCapabilities out;
  tc::add_video_models(out, rows);
  EXPECT_EQ(out.video_models.size(), rows.size() - 1);
  EXPECT_EQ(std::count(out.video_resolutions.begin(), out.video_resolutions.end(), "9999p"), 0);
  EXPECT_EQ(out.video_models[0].id, rows[1].id);
  EXPECT_EQ(out.video_models[0].price_base_at_default, std::nullopt);
  EXPECT_TRUE(tc::to_json(out.video_models[0]).at("price_base_at_default").is_null());
}

}  // namespace

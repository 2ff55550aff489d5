/*
 * Checks the pixel size worked out from a model row, a resolution and an aspect, and the price
 * estimated for a whole run. Tables cover catalogue rows, and a few tests alter a copy of a row to
 * reach limits the tables don't. Sizes come back as a result with an error text, while an estimate
 * that can't be made is simply absent.
 */
#include "gen/capabilities/sizes.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/catalogue.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;
using caps::Size;

// Every `sizes` list below is matched to this one by index, so reordering or adding an aspect
// means changing each table row as well.
const std::vector<std::string> aspects = {"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"};

struct SizeRow {
  std::string id;
  std::string resolution;
  std::vector<Size> sizes;  // in the order of `aspects`
};

TEST(SizeFor, TheCatalogueTable) {
  // Both sides are multiples of 16. For seedream-5-pro at 2K and 21:9 the long edge is 2048, 2048
  // * 9 / 21 is about 877.7, and the nearest multiple is 880. The long edge isn't fixed by the
  // resolution alone: 16:9 at 1K is 1024x576 on flux-2-dev but 1088x608 on gpt-image-2.5.
  const std::vector<SizeRow> table = {
      {"seedream-4.5", "2K", {{2048, 2048}, {2560, 1440}, {1440, 2560}, {2224, 1664}, {1664, 2224}, {2352, 1568}, {1568, 2352}, {2944, 1264}}},
      {"seedream-4.5", "4K", {{4096, 4096}, {4096, 2304}, {2304, 4096}, {4096, 3072}, {3072, 4096}, {4096, 2736}, {2736, 4096}, {4096, 1760}}},
      {"seedream-5-pro", "1K", {{1536, 1536}, {1536, 864}, {864, 1536}, {1536, 1152}, {1152, 1536}, {1536, 1024}, {1024, 1536}, {1536, 656}}},
      {"seedream-5-pro", "2K", {{2048, 2048}, {2048, 1152}, {1152, 2048}, {2048, 1536}, {1536, 2048}, {2048, 1360}, {1360, 2048}, {2048, 880}}},
      {"gpt-image-2.5", "1K", {{1024, 1024}, {1088, 608}, {608, 1088}, {1024, 768}, {768, 1024}, {1024, 688}, {688, 1024}, {1248, 544}}},
      {"gpt-image-2.5", "2K", {{2560, 2560}, {2560, 1440}, {1440, 2560}, {2560, 1920}, {1920, 2560}, {2560, 1712}, {1712, 2560}, {2560, 1104}}},
      {"gpt-image-2.5", "4K", {{2880, 2880}, {3840, 2160}, {2160, 3840}, {3312, 2480}, {2480, 3312}, {3520, 2336}, {2336, 3520}, {3840, 1648}}},
      {"flux-2-dev", "1K", {{1024, 1024}, {1024, 576}, {576, 1024}, {1024, 768}, {768, 1024}, {1024, 688}, {688, 1024}, {1200, 512}}},
      {"flux-2-dev", "2K", {{2048, 2048}, {2048, 1152}, {1152, 2048}, {2048, 1536}, {1536, 2048}, {2048, 1360}, {1360, 2048}, {2048, 880}}},
  };
  for (const auto& r : table) {
    auto row = caps::model(r.id).value();
    for (std::size_t i = 0; i < aspects.size(); ++i) {
      // r.sizes[i] is read without a bounds check, so a row needs eight sizes, one for each
      // aspect.
      auto size = caps::size_for(row, r.resolution, aspects[i]);
      // Stops the test here because the next lines take value(), which an error result doesn't
      // have.
      ASSERT_TRUE(size) << r.id << " " << r.resolution << " " << aspects[i] << ": " << size.error().to_string();
      EXPECT_EQ(size.value(), r.sizes[i]) << r.id << " " << r.resolution << " " << aspects[i] << ": "
                                          << size.value().width << "x" << size.value().height;
    }
  }
}

TEST(SizeFor, Refusals) {
  auto seedream = caps::model("seedream-4.5").value();
  struct Case {
    std::string resolution, aspect, text;
  };
  // Two refusals are kept apart. Text that isn't two positive finite numbers around a colon is a
  // bad aspect, and 1e400 belongs there because it overflows a double. 1e300 is a finite double,
  // so it parses, and is refused only because no size fits it.
  const std::vector<Case> cases = {
      {"1K", "1:1", "rejected: Seedream 4.5 doesn't offer 1K"},
      {"2K", "auto", "rejected: bad aspect auto"},
      {"2K", "16/9", "rejected: bad aspect 16/9"},
      {"2K", "0:1", "rejected: bad aspect 0:1"},
      {"2K", "1:-2", "rejected: bad aspect 1:-2"},
      {"2K", "1:", "rejected: bad aspect 1:"},
      // Parts that overflow or aren't finite must not reach an integer conversion.
      {"2K", "inf:1", "rejected: bad aspect inf:1"},
      {"2K", "nan:1", "rejected: bad aspect nan:1"},
      {"2K", "1e400:1", "rejected: bad aspect 1e400:1"},
      {"2K", "1e300:1", "rejected: 1e300:1 isn't available on Seedream 4.5 at 2K"},
      {"2K", "1:1e300", "rejected: 1:1e300 isn't available on Seedream 4.5 at 2K"},
  };
  for (const auto& c : cases) {
    auto size = caps::size_for(seedream, c.resolution, c.aspect);
    ASSERT_FALSE(size) << c.aspect;
    EXPECT_EQ(size.error().to_string(), c.text);
  }
  // This row has no size rule at all, so asking for a size is an error of kind Other, without the
  // "rejected: " that opens the refusals above.
  auto nano = caps::size_for(caps::model("nano-banana-2").value(), "1K", "1:1");
  ASSERT_FALSE(nano);
  EXPECT_EQ(nano.error().to_string(), "nano-banana-2 has no size rule");
  EXPECT_TRUE(std::holds_alternative<quorvella_gen::Error::Other>(nano.error().payload()));
}

TEST(SizeFor, ExtremeAspectsOnAnOpenRuleStayWithin32Bits) {
  auto row = caps::model("seedream-5-pro").value();
  // A fresh rule replaces the catalogue's, so only the long edge and the pixel minimum set below
  // are in play.
  row.size = caps::SizeRule{};
  row.size->long_edge = {{"1K", 1536}};
  row.size->min_pixels = 1'000'000;
  // The min_pixels factor of a sliver asks for sides far beyond 32 bits: dropped, not wrapped.
  auto size = caps::size_for(row, "1K", "1e300:1");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().to_string(), "rejected: 1e300:1 isn't available on Seedream 5.0 Pro at 1K");
  // Areas past 32 bits are compared in 64.
  row.size->long_edge = {{"1K", 65536}};
  // 65536 * 65536 is 4,294,967,296, exactly 2^32, which would wrap to 0 in 32 bits and seem to
  // miss this minimum. The minimum itself still fits in 32 bits, so it is the area that needs 64.
  row.size->min_pixels = 4'000'000'000;
  auto big = caps::size_for(row, "1K", "1:1");
  ASSERT_TRUE(big);
  EXPECT_EQ(big.value(), (Size{65536, 65536}));
}

models::GenSettings settings(std::string resolution, std::string aspect, std::uint32_t count, std::size_t refs = 0) {
  models::GenSettings s;
  s.prompt = "a lighthouse";
  s.aspect = std::move(aspect);
  s.count = count;
  // An empty string means no resolution was chosen, which is not the same as choosing one named
  // "". The kling-o3 case below relies on it and still gets an estimate.
  if (!resolution.empty()) s.resolution = std::move(resolution);
  for (std::size_t i = 0; i < refs; ++i) s.references.push_back(models::Ref::make("img:" + std::to_string(i), models::RefKind::plain));
  return s;
}

models::GenSettings clip(std::string resolution, std::uint32_t seconds, std::size_t refs, bool start, bool sound,
                         std::uint32_t count = 1) {
  // The aspect is fixed at 16:9 for every clip, so the video cases differ only in resolution,
  // length, references, Start, sound and count.
  auto s = settings(std::move(resolution), "16:9", count, refs);
  models::VideoSettings v;
  v.duration = seconds;
  v.sound = sound;
  if (start) v.start = models::Ref::make("img:start", models::RefKind::plain);
  s.video = v;
  return s;
}

TEST(EstimateCost, TheCatalogueTable) {
  struct Case {
    std::string id;
    models::GenSettings settings;
    std::optional<double> estimate;
  };
  // Video prices grow with seconds and count: seedance-2 at 0.173 a second for 4 seconds and 4
  // clips gives 2.768. For kling-3-pro, 5 seconds with sound cost 0.84, and a Start with a
  // reference doubles that to 1.68. There is no estimate for a resolution the row has no price
  // for, an "auto" aspect on seedream-5-pro, settings of the other medium, or a count of 0.
  const std::vector<Case> cases = {
      {"nano-banana-2", settings("1K", "1:1", 4), 0.32},
      {"nano-banana-2", settings("3K", "1:1", 1), std::nullopt},
      {"nano-banana-2.1", settings("2K", "1:1", 2, 3), 0.13},
      {"seedream-5-pro", settings("2K", "16:9", 1, 3), 0.0765},
      {"seedream-5-pro", settings("2K", "1:1", 1), 0.135},
      {"seedream-5-pro", settings("2K", "auto", 1, 1), std::nullopt},
      {"gpt-image-2.5", settings("1K", "16:9", 2), 0.0722},
      {"flux-2-dev", settings("1K", "16:9", 4, 2), 0.144},
      {"flux-3", settings("4K", "1:1", 1, 5), 0.768},
      {"kling-3-pro", clip("1080p", 5, 1, true, true), 1.68},
      {"kling-3-pro", clip("1080p", 5, 1, true, false), 1.12},
      {"kling-3-pro", clip("1080p", 5, 0, false, true), 0.84},
      {"kling-4", clip("720p", 5, 2, false, false), 0.785},
      {"kling-o3", clip("", 7, 0, false, true), 0.98},
      {"seedance-2", clip("480p", 4, 0, false, false, 4), 2.768},
      {"kling-4", clip("4k", 5, 0, false, false), std::nullopt},
      {"kling-4", settings("720p", "16:9", 1), std::nullopt},
      {"nano-banana-2", clip("1K", 5, 0, false, false), std::nullopt},
      {"nano-banana-2", settings("1K", "1:1", 0), std::nullopt},
      {"kling-4", clip("720p", 5, 0, false, false, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = caps::estimate_cost(caps::model(c.id).value(), c.settings);
    // Once both sides agree on having a value, `*c.estimate` can be read whenever `got` is set.
    ASSERT_EQ(got.has_value(), c.estimate.has_value()) << c.id;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.estimate) << c.id;
    }
  }
}

TEST(EstimateCost, RoundsOnceAtTheEndAndHalvesAwayFromZero) {
  auto row = caps::model("nano-banana-2").value();
  // Estimates are rounded to four decimals. Two pictures at 0.03612 make 0.07224, which becomes
  // 0.0722; 0.00005 lies halfway between 0 and 0.0001 and goes up.
  row.price.per_image = std::map<std::string, double>{{"1K", 0.03612}, {"2K", 0.00005}};
  EXPECT_EQ(caps::estimate_cost(row, settings("1K", "1:1", 2)), 0.0722);
  EXPECT_EQ(caps::estimate_cost(row, settings("2K", "1:1", 1)), 0.0001);
}

}  // namespace

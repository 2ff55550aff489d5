/*
 * Pins down how a press intent turns into run, batch and job identifiers, and how many jobs a
 * press becomes. Expected ids are rebuilt from digests made by the external b3sum tool, which must
 * be installed, so the hashing is checked against a separate implementation. The job count depends
 * on the kind of press, the requested count and whether the route can carry a count itself.
 */
#include "gen/press/press.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace press = quorvella_gen::press;
namespace models = quorvella_gen::models;
namespace routes = quorvella_gen::routes;

// The digest of `text` as the b3sum tool gives it.
std::string b3sum(const std::string& text) {
  quorvella_test::TempDir dir;
  quorvella_test::write_file(dir / "bytes", text);
  auto answer = quorvella_test::run({"b3sum", "--no-names", (dir / "bytes").string()});
  EXPECT_EQ(answer.status, 0);
  // A digest is 64 hex digits; cutting there leaves out the newline after it.
  return answer.out.substr(0, 64);
}

TEST(PressIds, RunAndBatchIdsAreTheToolsDigestPrefixes) {
  for (const std::string intent : {"0190a8c4-7f1e-7a2b-9c3d-4e5f60718293", "0190A8C4-7F1E-7A2B-9C3D-4E5F60718293",
                                   "I#2", "", "caf\xc3\xa9 it's"}) {
    const std::string id = press::run_id(intent);
    // Run ids hash the intent behind a "run:" prefix while batch ids hash it bare, so the two
    // digests differ for the same intent. The length of 36 is "run_" plus 32 digits.
    EXPECT_EQ(id, "run_" + b3sum("run:" + intent).substr(0, 32)) << intent;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(press::batch_id(intent), "batch_" + b3sum(intent).substr(0, 16)) << intent;
  }
  EXPECT_EQ(press::run_id("x"), press::run_id("x"));
  // Letter case counts: intents are hashed as given, without folding.
  EXPECT_NE(press::run_id("abc"), press::run_id("ABC"));
  EXPECT_EQ(press::batch_id("I").size(), 22u);
}

TEST(PressIds, JobIntents) {
  // Job 0 keeps the intent unchanged, even one that already ends in "#3"; later jobs append "#"
  // and their index.
  EXPECT_EQ(press::job_intent("I", 0), "I");
  EXPECT_EQ(press::job_intent("I#3", 0), "I#3");
  EXPECT_EQ(press::job_intent("I", 1), "I#1");
  EXPECT_EQ(press::job_intent("I", 10), "I#10");
  // A split press's runs share the press's batch, never a job's.
  EXPECT_NE(press::batch_id(press::job_intent("I", 1)), press::batch_id("I"));
}

TEST(PressJobs, OnePerVideoAndPerPictureOnlyWhereTheRouteCantCount) {
  auto settings = [](std::uint32_t count, bool video) {
    models::GenSettings s;
    s.count = count;
    if (video) s.video = models::VideoSettings{};
    return s;
  };
  routes::Route plain;
  routes::Route splitting;
  splitting.magnific = routes::MagnificSpec{};
  // Copied before count_field is set, so `splitting` stays without one.
  routes::Route counting = splitting;
  counting.magnific->count_field = "num";

  struct Case {
    std::uint32_t count;
    bool video;
    std::optional<routes::Route> route;
    std::uint32_t jobs;
  };
  // Videos take one job apiece whatever the route. Four pictures split into four jobs only on a
  // route that has a magnific spec without a count_field; with no route, no spec or a count_field
  // they stay one job. A count of 0 still gives one job.
  const Case cases[] = {
      {0, true, std::nullopt, 1}, {1, true, splitting, 1}, {5, true, std::nullopt, 5}, {5, true, counting, 5},
      {4, false, std::nullopt, 1}, {4, false, plain, 1},   {4, false, counting, 1},   {4, false, splitting, 4},
      {1, false, splitting, 1},    {0, false, splitting, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(press::jobs(settings(c.count, c.video), c.route), c.jobs)
        << c.count << (c.video ? " videos" : " pictures") << (c.route ? " routed" : "");
  }
}

}  // namespace

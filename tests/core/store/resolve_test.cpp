/*
 * Checks that a media path resolves to a real place inside the projects folder or is refused. One
 * folder tree with links in and out serves a table of paths, each with its canonical answer or
 * none.
 */
#include "core/store/resolve.hpp"

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quorvella_core::store;
using Kind = quorvella_core::Error::Kind;

TEST(ResolveUnder, KeepsMediaPathsInsideTheProjectsFolder) {
  quorvella_test::TempDir dir;
  // The projects folder is reached through a link, so answers are canonical.
  fs::create_directories(dir / "real" / "film" / "images");
  fs::create_directories(dir / "outside");
  quorvella_test::write_file(dir / "real" / "film" / "images" / "a.png", "x");
  quorvella_test::write_file(dir / "outside" / "secret.png", "x");
  fs::create_directory_symlink(dir / "real", dir / "projects");
  // Two traps inside the film: a link to a folder outside, and a link whose target doesn't exist.
  fs::create_directory_symlink(dir / "outside", dir / "real" / "film" / "out");
  fs::create_symlink(dir / "nowhere", dir / "real" / "film" / "dangling.png");
  const fs::path projects = dir / "projects";
  // The temporary folder may itself lie behind a link, so the expected answers start from its
  // canonical path.
  const fs::path real = fs::canonical(dir / "real");
  const std::string refused = "path outside the projects folder";

  struct Case {
    fs::path path;
    std::optional<fs::path> answer;  // none: refused
  };
  // A path needn't exist to be accepted: new files, and new folders above them, resolve too. The
  // refused ones climb out with "..", even through a missing folder, or leave through a link.
  // "film/missing/../../../outside/secret.png" goes down two levels and up three.
  for (const Case& c : {
           Case{"film/images/a.png", real / "film" / "images" / "a.png"},
           Case{projects / "film" / "images" / "a.png", real / "film" / "images" / "a.png"},
           Case{"film/images/new.png", real / "film" / "images" / "new.png"},
           Case{"film/variants/abc/512.jpg", real / "film" / "variants" / "abc" / "512.jpg"},
           Case{"../outside/secret.png", std::nullopt},
           Case{"film/../../outside/secret.png", std::nullopt},
           Case{"film/../../outside/new.png", std::nullopt},
           Case{"film/missing/../../../outside/secret.png", std::nullopt},
           Case{"film/out/secret.png", std::nullopt},
           Case{"film/out/missing.png", std::nullopt},
           Case{"film/dangling.png", std::nullopt},
           Case{dir / "outside" / "secret.png", std::nullopt},
       }) {
    auto r = store::resolve_under(projects, c.path);
    if (c.answer) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *c.answer) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << r.value();
      EXPECT_EQ(r.error().kind(), Kind::Rejected) << c.path;
      EXPECT_EQ(*r.error().text(), refused) << c.path;
    }
  }

  // Without a projects folder there is nothing to compare with, so this is a system error and not
  // a refusal.
  auto no_projects = store::resolve_under(dir / "missing", "film/a.png");
  ASSERT_FALSE(no_projects);
  EXPECT_TRUE(no_projects.error().io());
}

}  // namespace

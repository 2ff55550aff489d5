// A library folder's change needs Development access, and a look-up of the folder that fails
// never lets the change through without that check.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/scenes.hpp"
#include "core/repo/scenes.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace api = quorvella_core::api;
using quorvella_test::FailingVfs;

// The failing file system comes first, so the core's database opens on it and closes before it.
struct FolderDisk {
  FailingVfs vfs;
};

class FolderChecks : public FolderDisk, public quorvella_test::Facade {};

TEST_F(FolderChecks, AFailedLookUpNeverSkipsTheDevelopmentCheck) {
  // A film only here without its Brief: the person may edit it, but has no Development access.
  const auto local = film("Local");
  auto kind = quorvella_core::repo::scenes::create_kind(db(), local.id, "Vehicles");
  ASSERT_TRUE(kind) << kind.error().to_string();
  const std::string id = kind.value().id;
  const auto code = [&] { return q(fmt::format("SELECT code FROM scenes WHERE id = '{}'", id)); };
  ASSERT_EQ(quorvella_test::said(api::update_scene(core, local.id, id, "Cars", "")),
            "Only people with Development access change the library");

  // Each lock of the rename refused once in turn: whichever read fails, the folder keeps its name.
  int failures = 0;
  for (int nth = 1; nth < 100; ++nth) {
    SCOPED_TRACE(fmt::format("lock {} refused", nth));
    vfs.fail(FailingVfs::Op::lock, nth, FailingVfs::Failure::io, 1);
    const std::string answer = quorvella_test::said(api::update_scene(core, local.id, id, "Cars", ""));
    const bool hit = vfs.failed() > 0;
    vfs.heal();
    if (!hit) break;
    ++failures;
    EXPECT_NE(answer, "ok");
    EXPECT_EQ(code(), "Vehicles");
  }
  EXPECT_GT(failures, 1);
}

}  // namespace

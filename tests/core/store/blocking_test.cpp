/*
 * Checks the assistant's JPEG made off the calling thread: where its bytes come from, which origin
 * the media engine sees and how failures are worded. Each test runs the coroutine on a real
 * runtime under the assistant origin, while a fake engine answers for chosen paths and calls a
 * hook on each request.
 */
#include "core/blobs/assistant_jpeg.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/store/pictures.hpp"
#include "core/sync/scope.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace blobs = quorvella_core::blobs;
namespace store = quorvella_core::store;
namespace sync = quorvella_core::sync;
using quorvella_core::Result;

// A task's value must have a default, which a `Result` has not.
asio::awaitable<std::optional<Result<std::string>>> optional_of(quorvella_core::runtime::BlockingPool& pool,
                                                                fs::path path) {
  co_return co_await blobs::assistant_jpeg_b64_off(pool, std::move(path));
}

// The future's get blocks the test's thread, so the work has to finish on the runtime's own
// threads. The optional is filled whenever the coroutine returns; an exception leaving it would be
// thrown again by get.
Result<std::string> as_assistant(quorvella_core::runtime::Runtime& rt, fs::path path) {
  return *asio::co_spawn(rt.executor(), sync::scope(sync::assistant, optional_of(rt.blocking(), std::move(path))),
                         asio::use_future)
              .get();
}

TEST(AssistantJpegOff, BringsThePictureBackUnderTheCallersOrigin) {
  quorvella_test::TempDir dir;
  quorvella_core::runtime::Runtime rt(2);
  ASSERT_FALSE(quorvella_gen::pictures::vips::start().has_error());
  std::string png = quorvella_test::saved(vips::VImage::black(2000, 1000).cast(VIPS_FORMAT_UCHAR), ".png");
  auto engine = quorvella_test::FakeMedia::make();
  // No file is written to the folder, so the picture can only come from the engine.
  engine->knows(dir / "a.png", {"prj_1", blobs::Original{"h1"}, png});
  // Empty until the hook runs, so the comparison below also fails if the engine was never asked.
  std::optional<sync::Origin> seen;
  engine->on_get([&] { seen = sync::current_origin(); });

  auto b64 = as_assistant(rt, dir / "a.png");
  ASSERT_TRUE(b64) << b64.error().to_string();
  EXPECT_EQ(seen, sync::assistant);
  // A JPEG begins with the bytes FF D8 FF, which are the base64 digits 63, 61, 35 and 63: "/9j/".
  EXPECT_TRUE(b64.value().starts_with("/9j/")) << "a JPEG";

  auto missing = as_assistant(rt, dir / "b.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(),
            "A picture isn't on this computer yet and couldn't be downloaded. Check your connection and try again.");
}

TEST(AssistantJpegOff, AJobThatThrowsIsAnImageTaskFailure) {
  quorvella_test::TempDir dir;
  quorvella_core::runtime::Runtime rt(2);
  auto engine = quorvella_test::FakeMedia::make();
  engine->knows(dir / "a.png", {"prj_1", blobs::Original{"h1"}, "x"});
  // The hook throws on the request, so it doesn't matter that "x" is no picture. The exception's
  // text must come back behind the prefix as an ordinary error.
  engine->on_get([] { throw std::runtime_error("the engine fell over"); });
  auto r = as_assistant(rt, dir / "a.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), quorvella_core::Error::Kind::Other);
  EXPECT_EQ(*r.error().text(), "image task failed: the engine fell over");
}

}  // namespace

/*
 * Decodes the wanted frames and encodes them as JPEG text on the pool, so the awaiting coroutine's
 * thread isn't held up.
 */
#include "core/film/video/grab.hpp"

#include <span>
#include <utility>

#include "core/media/media.hpp"
#include "core/store/blocking.hpp"
#include "core/store/jpeg.hpp"

namespace quorvella_core::film::video {

runtime::asio::awaitable<Result<std::vector<std::string>>> frames_b64(runtime::BlockingPool& pool,
                                                                      std::filesystem::path path,
                                                                      std::vector<double> times) {
  // Capturing by reference works because path and times were taken by value and live in this
  // coroutine's frame while it waits for the job.
  auto job = [&]() -> Result<std::vector<std::string>> {
    BOOST_OUTCOME_TRY(auto frames, media::frames_at(path, std::span<const double>(times), frame_side));
    return store::assistant_jpeg_b64_rgba(std::span<const media::Frame>(frames));
  };
  co_return co_await store::blocking(pool, job);
}

}  // namespace quorvella_core::film::video

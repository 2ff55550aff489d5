#include "core/blobs/assistant_jpeg.hpp"

#include <chrono>
#include <system_error>

#include "core/blobs/bring_back.hpp"
#include "core/store/blocking.hpp"
#include "core/store/jpeg.hpp"

namespace quorvella_core::blobs {

runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture) {
  auto job = [picture = std::move(picture)]() -> Result<std::string> {
    bring_back(picture, std::chrono::seconds(60));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(picture, ec))
      return Error::rejected(
          "A picture isn't on this computer yet and couldn't be downloaded. Check your connection and try again.");
    return store::assistant_jpeg_b64(picture);
  };
  co_return co_await store::blocking(pool, job);
}

}  // namespace quorvella_core::blobs

/*
 * Turns a picture file into base64 JPEG text on the blocking pool, so that neither the download
 * nor the encoding holds up the coroutine's thread. The overload without a question brings the
 * file back if needed and encodes it in one job. The other first tries with the file as it is,
 * asks may_fetch only when the file is missing, and then hands over to the first.
 */
#include "core/blobs/assistant_jpeg.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "core/blobs/bring_back.hpp"
#include "core/store/blocking.hpp"
#include "core/store/jpeg.hpp"

namespace quorvella_core::blobs {

runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture) {
  // The job owns its copy of the path, so it doesn't depend on the parameter it was moved from.
  auto job = [picture = std::move(picture)]() -> Result<std::string> {
    // The result isn't used; the check below looks at the disk itself. With an error code that
    // check doesn't throw, and a path that can't be examined counts as not here.
    bring_back(picture, std::chrono::seconds(60));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(picture, ec))
      return Error::rejected(
          "A picture isn't on this computer yet and couldn't be downloaded. Check your connection and try again.");
    return store::assistant_jpeg_b64(picture);
  };
  co_return co_await store::blocking(pool, job);
}

// This is an invalid_state error, whereas a failed download gives a rejected one, so being stopped
// and being unable to fetch stay distinct.
Error fetch_stopped() { return Error::invalid_state("stopped before a file was brought"); }

runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture,
                                                                     MayFetch may_fetch) {
  // An empty may_fetch means there is nobody to ask, and the file is fetched straight away.
  if (may_fetch) {
    // None: the picture isn't here (or went while it was read).
    auto here = [&picture]() -> Result<std::optional<std::string>> {
      if (!quorvella_base::is_file(picture)) return std::optional<std::string>();
      Result<std::string> made = store::assistant_jpeg_b64(picture);
      // The file can go between the first check and the read, so a failure is judged by looking
      // again. If the file is still there, the failure is a real one and is returned without a
      // fetch.
      if (!made && !quorvella_base::is_file(picture)) return std::optional<std::string>();
      if (!made) return std::move(made).error();
      return std::optional<std::string>(std::move(made).value());
    };
    // The job holds picture by reference, which works because this coroutine's frame keeps it
    // alive until the await is over.
    Result<std::optional<std::string>> now = co_await store::blocking(pool, here);
    if (!now) co_return std::move(now).error();
    if (now.value()) co_return std::move(*now.value());
    if (!co_await may_fetch()) co_return fetch_stopped();
  }
  // The file is checked again in there, so one that arrived in the meantime is encoded without a
  // download.
  co_return co_await assistant_jpeg_b64_off(pool, std::move(picture));
}

}  // namespace quorvella_core::blobs

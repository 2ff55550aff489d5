#pragma once
// A film picture for the assistant, brought back first when it isn't on this computer. Include
// only where coroutines are written: it brings in Asio.

#include <filesystem>
#include <functional>
#include <string>

#include "core/error/error.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::blobs {

// `store::assistant_jpeg_b64` off the caller's thread, after bringing the file back (waiting at
// most 60 s) when it is not here.
runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture);

// Asked before a file is brought from the cloud; false: it isn't, and the caller stops.
using MayFetch = std::function<runtime::asio::awaitable<bool>()>;
// The same, where a picture that is here is encoded at once and one that must come from the
// cloud only once `may_fetch` answers true (none: at once).
runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture, MayFetch may_fetch);
// What a caller told not to fetch answers.
Error fetch_stopped();

}  // namespace quorvella_core::blobs

#pragma once
// A film picture for the assistant, brought back first when it isn't on this computer. Include
// only where coroutines are written: it brings in Asio.

#include <filesystem>
#include <string>

#include "core/error/error.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::blobs {

// `store::assistant_jpeg_b64` off the caller's thread, after bringing the file back (waiting at
// most 60 s) when it is not here.
runtime::asio::awaitable<Result<std::string>> assistant_jpeg_b64_off(runtime::BlockingPool& pool,
                                                                     std::filesystem::path picture);

}  // namespace quorvella_core::blobs

#pragma once
// The film export as the page asks for it. Include only where coroutines are written: it brings
// in Asio.

#include <string>

#include "core/api/core.hpp"
#include "core/blobs/export.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// Writes the film whole into a new folder inside `folder`; no guard, as anyone who can open the
// film can export it. `pool` runs the reads and the waits for files brought back.
runtime::asio::awaitable<Answer<blobs::film_export::Exported>> export_project(Core core, runtime::BlockingPool& pool,
                                                                          std::string project_id,
                                                                          std::string folder);

}  // namespace quorvella_core::api

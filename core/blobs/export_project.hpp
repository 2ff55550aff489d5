#pragma once
// The film export as one operation. Include only where coroutines are written: it brings in Asio.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/blobs/export.hpp"
#include "core/blobs/media.hpp"
#include "core/db/db.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::blobs::film_export {

// How many files are copied at once: while one file is flushed to the disk the next ones are
// written, and the file system commits the flushes of several files together.
inline constexpr std::size_t copies_at_once = 16;

// Writes the film into a new folder inside `chosen`, as one job on the blocking pool: the name,
// the rows and the files are read in one snapshot before anything is written, then the folder
// and "project.json" are made, and only then are the files copied, several at a time on the
// pool. A file that is not here is first asked of `media` (when there is one) and waited for up
// to an hour. A file neither here nor brought back is listed as missing and never fails the
// export. `at_once` is for benchmarks, which compare the export with copies one at a time.
runtime::asio::awaitable<Result<Exported>> export_project(db::Db db, runtime::BlockingPool& pool,
                                                          std::shared_ptr<Media> media, std::string project,
                                                          std::filesystem::path chosen,
                                                          std::size_t at_once = copies_at_once);

}  // namespace quorvella_core::blobs::film_export

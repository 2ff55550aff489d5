#pragma once
// Adding a document to a film: one stored copy under "files", its text extracted once, and one
// row per film and content; pictures go to the upload intake as references.
//
// Each document's files are named after its whole id ("files/{32 hex}-{name}" and
// "files/{32 hex}.txt"), so two documents never share a file. An add that fails after storing
// its copy removes what it stored; of two adds of the same bytes racing, the one that commits
// second answers the first one's row and removes its own files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/files/documents.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::files {

runtime::asio::awaitable<Result<ProjectFile>> add_bytes(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                        std::string name, std::vector<std::byte> bytes,
                                                        bool in_project);
// Reads the file on the blocking pool ("That file can't be opened", "That's a folder, not a
// file", a size over the limit from the metadata before a byte is read), then `add_bytes`.
runtime::asio::awaitable<Result<ProjectFile>> add_path(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                       std::filesystem::path path, bool in_project);

// The on-disk name of a stored copy: the id's 32 hex digits, "-" and the safe name, the name
// cut between characters so that the store's temporary name for it fits in 255 bytes.
std::string stored_name(std::string_view id, std::string_view safe);

}  // namespace quorvella_core::files

#pragma once
// A film's documents as the page changes them: listing, adding from paths or bytes, renaming,
// removing, keeping a chat attachment in the library, and the local path to open one. A change
// to the library announces that the film's context changed and plans a new Brief draft.

#include <string>
#include <string_view>
#include <vector>

#include "core/api/core.hpp"
#include "core/api/uploads.hpp"
#include "core/files/documents.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

Answer<std::vector<files::ProjectFile>> list_files(const Core& core, std::string_view project_id);
// One after another in the order given; a failure answers "{label}: {sentence}" and leaves the
// documents before it stored, announced when any reached the library.
runtime::asio::awaitable<Answer<std::vector<files::ProjectFile>>> add_files(Core core, runtime::BlockingPool& pool,
                                                                            std::string project_id,
                                                                            std::vector<std::string> paths,
                                                                            bool in_project);
// Headers "x-project", "x-name" (percent-encoded; "file" without one) and "x-in-project" ("1":
// the library).
runtime::asio::awaitable<Answer<files::ProjectFile>> add_file_bytes(Core core, runtime::BlockingPool& pool,
                                                                    RawRequest request);
Answer<files::ProjectFile> rename_file(const Core& core, std::string_view project_id, std::string_view file_id,
                                       std::string_view name);
Answer<void> delete_file(const Core& core, std::string_view project_id, std::string_view file_id);
Answer<void> keep_file(const Core& core, std::string_view project_id, std::string_view file_id);
// Brings the file to this computer first when the cloud keeps it (waiting at most 60 s).
// Blocks the thread.
Answer<std::string> file_path(const Core& core, std::string_view project_id, std::string_view file_id);

}  // namespace quorvella_core::api

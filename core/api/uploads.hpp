#pragma once
// Pictures a person adds to a film (from a path, or dropped or pasted bytes), uploads kept for
// the assistant, and the lists of both. The adding operations are coroutines: they check on the
// calling task and do every database, file and picture step on the blocking pool, which carries
// the caller's origin.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/added/added.hpp"
#include "core/api/core.hpp"
#include "core/repo/uploads.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// A command whose body is a file's bytes and whose arguments travel in request headers.
struct RawRequest {
  std::vector<std::byte> body;
  // By lower-case name; values as they arrived.
  std::map<std::string, std::string, std::less<>> headers;

  // The value when it is visible ASCII text (spaces and tabs allowed); none when it is missing or
  // holds other bytes.
  std::optional<std::string_view> header(std::string_view name) const;
};

// `folder_id` none or empty: the film itself.
runtime::asio::awaitable<Answer<std::vector<models::Image>>> add_images(Core core, runtime::BlockingPool& pool,
                                                                        std::string project_id,
                                                                        std::optional<std::string> folder_id,
                                                                        std::vector<std::string> paths,
                                                                        std::string from);
// Headers "x-project", "x-scene", "x-from" (default "pasted") and "x-name" (percent-encoded).
runtime::asio::awaitable<Answer<std::vector<models::Image>>> add_image_bytes(Core core, runtime::BlockingPool& pool,
                                                                             RawRequest request);
runtime::asio::awaitable<Answer<repo::uploads::Upload>> add_upload(Core core, runtime::BlockingPool& pool,
                                                                   std::string project_id, std::string path,
                                                                   std::string purpose);
// Headers "x-project" and "x-purpose" (default "reference").
runtime::asio::awaitable<Answer<repo::uploads::Upload>> add_upload_bytes(Core core, runtime::BlockingPool& pool,
                                                                         RawRequest request);

Answer<std::vector<added::AddedImage>> list_added(const Core& core, std::string_view project_id);
// The film's reference uploads, newest first.
Answer<std::vector<repo::uploads::Upload>> list_uploads(const Core& core, std::string_view project_id);
Answer<std::vector<added::FilmRef>> film_references(const Core& core, std::string_view project_id);

}  // namespace quorvella_core::api

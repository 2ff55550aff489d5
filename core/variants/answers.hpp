#pragma once
// The answers to the web view's media addresses: "/img/<hash>/<size>" through the pool, film
// files by path, and byte ranges of large files. Blocking; called from several threads at once.
//
// Cacheable means the bytes are the final content of the address (size files never change);
// every fallback (a smaller size, the thumbnail, the original in place of a size, a ThumbHash
// picture, a solid stand-in) is sent uncached, so the web view asks again once the size exists.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blobs/media.hpp"
#include "core/blobs/ranged.hpp"
#include "core/blobs/want.hpp"
#include "core/error/error.hpp"
#include "core/variants/pool.hpp"

namespace quorvella_core::variants {

struct MediaResponse {
  std::vector<std::byte> body;
  std::string_view content_type = "text/plain";
  std::uint16_t status = 404;
  bool cacheable = false;

  // The whole file with its content type, or the 404 reply when it can't be read.
  static MediaResponse file(const std::filesystem::path& path, bool cacheable);
  static MediaResponse error(std::uint16_t status) { return MediaResponse{{}, "text/plain", status, false}; }
};

using Ranged = blobs::Ranged;

// At most this much goes out for one range, however large the range asked.
inline constexpr std::uint64_t range_piece = 4 * 1024 * 1024;

// "/img/<hash>/<size>" into its two parts, as they are; none for any other path.
std::optional<std::pair<std::string, std::string>> parse_route(std::string_view path);
// A picture by hash and size ("o" or a rung).
MediaResponse serve(const Pool& pool, std::string_view hash, std::string_view size);
// A file of a film folder (an absolute path already resolved under the films folder).
MediaResponse serve_path(const Pool& pool, const std::filesystem::path& path);
// The answer for a picture whose own file is not on this computer.
MediaResponse bring_back(const Inner& inner, blobs::Media* engine, std::string_view project, std::string_view hash,
                         const blobs::Want& want, const std::optional<std::filesystem::path>& fallback);

// The file, or the part of it a "Range" value asks for (at most `range_piece`).
Result<Ranged> read_range(const std::filesystem::path& path, std::optional<std::string_view> range);
// By the extension, ignoring case; "application/octet-stream" for any other.
std::string_view content_type(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);

}  // namespace quorvella_core::variants

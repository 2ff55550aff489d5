#pragma once
// Checking a picture handed to a film: its size, its format (PNG, JPEG, WebP; HEIC and HEIF
// become JPEG first) and its pixel count. Plain blocking functions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::intake {

inline constexpr std::uint64_t max_bytes = 26'214'400;  // 25 MiB
inline constexpr std::uint64_t max_pixels = 50'000'000;

// "purpose must be discussion or reference" for anything but those two, case included.
Result<void> check_purpose(std::string_view purpose);
// "That file is {} MB; the limit is 25 MB", the size in MiB rounded up.
Error too_big(std::uint64_t size);
// The size in MiB, rounded up.
std::uint64_t mib_up(std::uint64_t size);
// A file-type box whose major brand is one of HEIF's (AVIF's is not).
bool is_heif(std::span<const std::byte> bytes);

// The bytes to store: the same bytes, or the JPEG made of a HEIF picture.
Result<std::vector<std::byte>> prepare(std::vector<std::byte> bytes);

// A regular file's bytes, read whole into a buffer sized by `expected`, never more than
// `limit` bytes; opening or reading fails with the I/O error.
Result<std::vector<std::byte>> read_at_most(const std::filesystem::path& path, std::uint64_t expected,
                                            std::uint64_t limit);
// A file handed over by path, read whole: "That file can't be opened", `not_a_file` for a
// folder or anything else that isn't a regular file, and `too_big(size)` past `limit` from its
// metadata before a byte is read.
Result<std::vector<std::byte>> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                            std::string_view not_a_file, Error (*too_big)(std::uint64_t));

}  // namespace quorvella_core::intake

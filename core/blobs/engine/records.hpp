#pragma once
// The per-file records of account films (`media_files`, this computer's own): registering one
// file, and the scan that registers every file of every account film and marks what it finished
// with (`media_scanned`), so that the engine uploads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Conn;
}  // namespace quorvella_core::db

namespace quorvella_core::blobs {

// A file found by the scan, about to be registered.
struct Found {
  std::string rel;
  std::optional<std::string> of_hash;
  std::optional<std::string> of_size;
  std::string kind;  // "original", "size" or "file"
};

struct Hashed {
  std::string hash;  // BLAKE3, 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
  std::string head;  // the first 32 bytes, or all of a shorter file
};

// Read in pieces of 1 MiB.
Result<Hashed> hash_file(const std::filesystem::path& path);
// The type by extension, when the leading bytes agree with it; "application/octet-stream" else.
std::string mime_of(std::string_view name, std::string_view head);
// Inserts the file's row (here, not saved); false when the path was registered already, the file
// can't be read, or an original's name isn't its hash.
Result<bool> register_file(const db::Connection& c, std::string_view project_id, const std::filesystem::path& dir,
                           const Found& found);
// Registers the files of every account film; answers the rows inserted.
Result<std::size_t> scan(const db::Conn& db);
// Whether every part of a save on its way is recorded: the one PUT of a file of at most 16 MiB
// ("0": "sent"), else parts 1 to N of 8 MiB.
bool sent_all(std::uint64_t bytes, std::string_view parts_json);

}  // namespace quorvella_core::blobs

#pragma once
// The upload columns of `media_files`: the rows due for saving, and what each step of a save
// writes back. Every step is kept in the row, so a quit resumes from the row alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
class Connection;
}  // namespace quorvella_core::db

namespace quorvella_core::blobs {

// One unsaved file of an account film, due now.
struct Unsaved {
  std::string project_id;
  std::string rel;
  std::string dir;
  std::string hash;
  std::string kind;  // "original", "size" or "file"
  std::optional<std::pair<std::string, std::string>> of;  // of_hash, of_size
  std::uint64_t bytes = 0;
  std::string mime;
  std::optional<std::string> save_id;
  std::map<std::uint64_t, std::string> parts;  // part → entity tag; 0 → "sent" after one PUT
};

constexpr std::uint64_t one_put_limit = 16u << 20;
constexpr std::uint64_t part_size = 8u << 20;
// `next_try` of a file the account refused, until this person's access changes.
constexpr std::int64_t parked = 9223372036854775807;

// Seconds since 1970 on the program's wall clock (0 before it).
std::int64_t unix_seconds();
// The number of parts of a file sent in parts.
inline std::uint64_t parts_of(std::uint64_t bytes) { return (bytes + part_size - 1) / part_size; }
// A `parts` column as a map: what isn't an object of texts is empty; keys that aren't numbers
// are skipped.
std::map<std::uint64_t, std::string> parts_from(std::string_view json);
// The map as the column keeps it: none when empty.
std::optional<std::string> parts_text(const std::map<std::uint64_t, std::string>& parts);
// The same test as `sent_all`, on the map.
bool sent_all(const Unsaved& row);

// Up to `limit` due rows of films that are synced and this person may write: originals and
// documents first, then posters, strips and thumbnails, then sizes from the smallest.
Result<std::vector<Unsaved>> next_unsaved(const db::Conn& db, std::size_t limit);
Result<void> set_save(const db::Conn& db, std::string_view project, std::string_view rel,
                      const std::optional<std::string>& save, const std::map<std::uint64_t, std::string>& parts);
Result<void> set_saved(const db::Conn& db, std::string_view project, std::string_view rel);
// Drops the save and backs off 60 s, doubling with each failure up to 61,440 s.
Result<void> set_failed(const db::Conn& db, std::string_view project, std::string_view rel, std::string_view error);
// Parked until `retry_refused` for its film.
Result<void> set_refused(const db::Conn& db, std::string_view project, std::string_view rel);
Result<void> set_wait(const db::Conn& db, std::string_view project, std::string_view rel, std::int64_t seconds);

}  // namespace quorvella_core::blobs

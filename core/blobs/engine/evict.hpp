#pragma once
// The cache of account films' files on this computer: which saved files may go, least recently
// shown first, and the shown times that order them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blobs/want.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

struct Evictable {
  std::string project_id;
  std::string rel;
  std::string dir;
  std::string hash;
  std::string kind;
  std::uint64_t bytes = 0;
};

// Saved files here with no save under way, of films not kept whole, without the small sizes of
// the open film (`open` empty: none); least recently shown first.
Result<std::vector<Evictable>> evictable(const db::Conn& db, std::string_view open, std::size_t limit);
// Writes shown times into `last_access`, never lowering it; paths outside every account film's
// folder are skipped.
Result<void> flush_shown(const db::Conn& db, const std::vector<std::pair<std::string, std::int64_t>>& shown);
// The small files of an account film that are not here: its pictures' 128 or 256 size and its
// playable videos' posters.
Result<std::vector<Want>> prefetch_list(const db::Conn& db, std::string_view project);

}  // namespace quorvella_core::blobs

#pragma once
// The ThumbHash a picture's rows keep, and the small picture it stands for, for answering a
// picture that is not on this computer yet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

// The first ThumbHash of a picture row of the hash, else of an upload row; none when no row has
// one or the query fails.
std::optional<std::vector<std::uint8_t>> stored_thumbhash(const db::Conn& db, std::string_view hash);

// The ThumbHash decoded and encoded as PNG; none when either fails.
std::optional<std::vector<std::byte>> thumbhash_png(std::span<const std::uint8_t> thumbhash);

}  // namespace quorvella_core::blobs

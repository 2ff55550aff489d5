/*
 * Looks up the small hash kept for a picture and turns such a hash into PNG bytes. The two
 * functions share no state: a caller takes the bytes from the first and hands them to the second.
 * Both answer with nothing instead of an error, so a failed query looks the same as a missing
 * hash.
 */
#include "core/blobs/thumbhash.hpp"

#include "core/db/tx.hpp"
#include "gen/pictures/pictures.hpp"
#include "gen/pictures/thumbhash.hpp"

namespace quorvella_core::blobs {

namespace pictures = quorvella_gen::pictures;

std::optional<std::vector<std::uint8_t>> stored_thumbhash(const db::Conn& db, std::string_view hash) {
  auto reader = db.read();
  auto found = reader->query_optional<db::Bytes>(
      "SELECT thumbhash FROM images WHERE hash = ?1 AND thumbhash IS NOT NULL UNION ALL "
      "SELECT thumbhash FROM uploads WHERE sha256 = ?1 AND thumbhash IS NOT NULL LIMIT 1",
      hash);
  // The outer test catches a failed query, the inner one a query without a row.
  if (!found || !found.value()) return std::nullopt;
  const auto& bytes = *found.value();
  std::vector<std::uint8_t> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

std::optional<std::vector<std::byte>> thumbhash_png(std::span<const std::uint8_t> thumbhash) {
  // The header alone takes five bytes; anything shorter stands for no picture.
  if (thumbhash.size() < 5) return std::nullopt;
  const pictures::Rgba picture = pictures::thumbhash::decode(thumbhash);
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  auto png = pictures::encode(picture, true);
  if (!png) return std::nullopt;
  return std::move(png).value().bytes;
}

}  // namespace quorvella_core::blobs

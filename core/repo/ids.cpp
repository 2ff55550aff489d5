/*
 * Writes sixteen UUID bytes as text, two zero-padded hex digits for each byte, with hyphens after
 * the fourth, sixth, eighth and tenth.
 */
#include "core/repo/ids.hpp"

#include <fmt/format.h>

#include "base/uuid.hpp"

namespace quorvella_core::repo {

std::string new_uuid() {
  const auto b = quorvella_base::uuid_v4();
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace quorvella_core::repo

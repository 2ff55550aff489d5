/*
 * Formats SQL conditions around a column name, which goes into the text unquoted.
 */
#include "core/common/rules.hpp"

#include <fmt/format.h>

namespace quorvella_core::common::rules {

std::string hash_ok(std::string_view col) { return fmt::format("({0} != '' AND NOT {0} GLOB '*[^0-9a-f]*')", col); }

std::string view_hash_ok(std::string_view col) {
  return fmt::format("({0} != '' AND ltrim({0}, '0123456789abcdef') = '')", col);
}

std::string ext_ok(std::string_view col) {
  return fmt::format("(length({0}) BETWEEN 1 AND 5 AND NOT {0} GLOB '*[^a-z0-9]*')", col);
}

// The added slashes let one search find ".." at either end too: "a/.." becomes "/a/../" and fails,
// while "a..b" passes.
std::string rel_ok(std::string_view col) {
  return fmt::format("({0} != '' AND substr({0}, 1, 1) != '/' AND instr('/' || {0} || '/', '/../') = 0)", col);
}

}  // namespace quorvella_core::common::rules

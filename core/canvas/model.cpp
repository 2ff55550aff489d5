#include "core/canvas/model.hpp"

#include <array>

#include <fmt/format.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::canvas::model {

namespace {
constexpr std::array<std::string_view, 4> names = {"card", "group", "shots", "shot"};
}

std::string_view to_string(NodeKind kind) { return names[static_cast<std::size_t>(kind)]; }

Result<NodeKind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<NodeKind>(i);
  }
  return Error(db::conversion_error(fmt::format("unknown canvas node kind `{}`", text)));
}

}  // namespace quorvella_core::canvas::model

#pragma once
// A hash of text that also takes views, so a map keyed by strings is looked up without making one.

#include <cstddef>
#include <functional>
#include <string_view>

namespace quorvella_base {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

}  // namespace quorvella_base

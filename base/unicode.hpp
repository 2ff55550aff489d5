#pragma once
// Unicode text rules through ICU, on UTF-8 text. Invalid sequences read as U+FFFD.

#include <string>
#include <string_view>

namespace quorvella_base::unicode {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and the Kelvin sign "k".
std::string to_lower(std::string_view utf8);

}  // namespace quorvella_base::unicode

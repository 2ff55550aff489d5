#pragma once
// What the media answers and the byte ranges both use: the numbers of an address or a "Range"
// value.

#include <limits>
#include <optional>
#include <string_view>

namespace quorvella_core::variants::detail {

// One optional leading "+", then digits only, without overflow.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace quorvella_core::variants::detail

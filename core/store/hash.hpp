#pragma once
// Content hash of stored files: BLAKE3 as 64 lower-case hexadecimal digits.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/blake3.hpp"

namespace quorvella_core::store {

inline std::string hash(std::span<const std::byte> bytes) { return quorvella_base::blake3_hex(bytes); }
inline std::string hash(std::string_view bytes) { return quorvella_base::blake3_hex(bytes); }

// Whether `text` can name a stored file: 64 hexadecimal digits, of either case (a name typed
// on another system may be upper-case).
inline bool is_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace quorvella_core::store

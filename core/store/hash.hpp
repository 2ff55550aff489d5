#pragma once
// Content hash of stored files: BLAKE3 as 64 lower-case hexadecimal digits.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/blake3.hpp"

namespace quorvella_core::store {

inline std::string hash(std::span<const std::byte> bytes) { return quorvella_base::blake3_hex(bytes); }
inline std::string hash(std::string_view bytes) { return quorvella_base::blake3_hex(bytes); }

}  // namespace quorvella_core::store

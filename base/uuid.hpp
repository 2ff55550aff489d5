#pragma once
// Random UUIDs (version 4) from the system's random source.

#include <array>
#include <cstdint>

namespace quorvella_base {

// 16 bytes with the version (4) and variant (10) bits set; the other 122 bits are random.
std::array<std::uint8_t, 16> uuid_v4();

// The UUID read as a big-endian 128-bit number, modulo `m` (above 0).
std::uint64_t uuid_mod(const std::array<std::uint8_t, 16>& uuid, std::uint32_t m);

}  // namespace quorvella_base

#pragma once
// BLAKE3 content hashes as lower-case hexadecimal text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace quorvella_base {

// Incremental hasher, for files read in pieces.
class Blake3 {
 public:
  Blake3();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> digest() const;
  std::string hex() const;  // 64 lower-case hexadecimal digits

 private:
  blake3_hasher state_;
};

std::string blake3_hex(std::span<const std::byte> bytes);
std::string blake3_hex(std::string_view bytes);

// Lower-case hexadecimal of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace quorvella_base

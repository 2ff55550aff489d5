/*
 * Wraps the BLAKE3 C hasher: the constructor readies the state, updates feed it in order, and the
 * digest comes out raw or as hexadecimal text. The one-call helpers run that same sequence on a
 * fresh hasher.
 */
#include "base/blake3.hpp"

namespace quorvella_base {

Blake3::Blake3() { blake3_hasher_init(&state_); }

void Blake3::update(std::span<const std::byte> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3::update(std::string_view bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Blake3::digest() const {
  std::array<std::uint8_t, 32> out{};
  // Finalizing leaves the state as it was, so more updates can follow and a later digest covers
  // them too.
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3::hex() const { return to_hex(digest()); }

std::string blake3_hex(std::span<const std::byte> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace quorvella_base

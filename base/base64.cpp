#include "base/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace quorvella_base {

std::string base64(std::span<const std::byte> bytes) {
  // EVP_EncodeBlock takes an int length: feed it in pieces of whole 3-byte groups so any size works.
  constexpr std::size_t piece = std::size_t{3} << 20;
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    to += EVP_EncodeBlock(to, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
  }
  return out;
}

std::string base64(std::string_view bytes) { return base64(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

}  // namespace quorvella_base

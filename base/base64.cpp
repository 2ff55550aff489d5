/*
 * Encodes bytes to Base64 through OpenSSL and decodes them with a strict decoder of its own. The
 * text overloads end in the span overload, and the URL-safe form is rewritten from its finished
 * output. The decoder takes only the standard, padded form, so it isn't the inverse of the
 * URL-safe encoder.
 */
#include "base/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace quorvella_base {

std::string base64(std::span<const std::byte> bytes) {
  // EVP_EncodeBlock takes an int length: feed it in pieces of whole 3-byte groups so any size works.
  constexpr std::size_t piece = std::size_t{3} << 20;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  // EVP_EncodeBlock also writes a NUL after its text; the next piece overwrites it, and the last
  // one lands on the string's own terminator.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    to += EVP_EncodeBlock(to, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
  }
  return out;
}

std::string base64(std::string_view bytes) { return base64(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace quorvella_base

namespace quorvella_base {

std::optional<std::vector<std::byte>> unbase64(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Elsewhere "=" falls through to `digit`, which refuses it.
      if (c == '=' && last && i >= 2) {
        ++pad;
        v[i] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      v[i] = digit(c);
      if (v[i] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; its one pad drops the last byte and leaves
    // "Ma".
    const std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(std::byte(n >> 16));
    if (pad < 2) out.push_back(std::byte((n >> 8) & 0xff));
    if (pad < 1) out.push_back(std::byte(n & 0xff));
  }
  return out;
}

}  // namespace quorvella_base

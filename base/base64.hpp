#pragma once
// Standard Base64 (RFC 4648 alphabet, with "=" padding, no line breaks).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvella_base {

std::string base64(std::span<const std::byte> bytes);
std::string base64(std::string_view bytes);
// The URL-safe alphabet ("-" and "_"), without padding.
std::string base64url(std::string_view bytes);

}  // namespace quorvella_base

namespace quorvella_base {

// Standard Base64 back into bytes: the RFC 4648 alphabet, padding required; none for any other
// text.
std::optional<std::vector<std::byte>> unbase64(std::string_view text);

}  // namespace quorvella_base

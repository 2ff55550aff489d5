#pragma once
// Standard Base64 (RFC 4648 alphabet, with "=" padding, no line breaks).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvella_base {

std::string base64(std::span<const std::byte> bytes);
std::string base64(std::string_view bytes);

}  // namespace quorvella_base

/*
 * Builds the error records and their two kinds of text: a plain one for messages and a debug one
 * that names the fields. The debug forms pass their message through one quoting function, so line
 * breaks and control characters in it stay visible on a single line.
 */
#include "base/errors.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvella_base {

IoError IoError::from_errno(int code, std::string_view context) {
  char buf[256];
  // The GNU strerror_r returns the text, not always in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message = context.empty() ? std::string(text) : fmt::format("{}: {}", context, text);
  return IoError{code, std::move(message)};
}

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::to_string() const {
  // Code 2 with context "open" reads "open: No such file or directory (os error 2)"; with code 0
  // the suffix is left out.
  if (os_code == 0) return message;
  return fmt::format("{} (os error {})", message, os_code);
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ os_code: {}, message: {} }}", os_code, debug_quoted(message));
}

std::string JsonError::debug() const { return fmt::format("JsonError({})", debug_quoted(message)); }

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ status: {}, message: {} }}", status, debug_quoted(message));
}

std::string ImageError::debug() const { return fmt::format("ImageError({})", debug_quoted(message)); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so bytes of 0x80 and above aren't taken for control characters and UTF-8 passes
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvella_base

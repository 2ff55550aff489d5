#pragma once
// Text put into markup: the sign-in page's HTML and the drawn pictures' Pango markup read the
// same five entities.

#include <string>
#include <string_view>

namespace quorvella_server {

inline std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvella_server

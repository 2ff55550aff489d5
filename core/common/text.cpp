#include "core/common/text.hpp"

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace quorvella_core::common::text {

namespace u = quorvella_base::unicode;

std::string squeeze(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const u::Scalar c = u::scalar_at(s, i);
    if (u::is_white_space(c.code)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  s = u::trim_end(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const u::Scalar c = u::scalar_at(s, i);
    if (!u::is_white_space(c.code)) break;
    i += c.length;
  }
  return s.substr(i);
}

bool nocase_equal(std::string_view a, std::string_view b) { return quorvella_base::ascii::equal_nocase(a, b); }

std::size_t length(std::string_view s) { return u::scalar_count(s); }

}  // namespace quorvella_core::common::text

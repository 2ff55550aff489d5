#pragma once
// A small model's answer made into a chat title: its first non-blank line, without a "Title:"
// prefix, quotes, asterisks, backticks or final stops, at most 60 characters.

#include <string>
#include <string_view>

namespace quorvella_core::assistant::title {

std::string clean(std::string_view answer);

}  // namespace quorvella_core::assistant::title

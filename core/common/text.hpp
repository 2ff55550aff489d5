#pragma once
// Small text rules the folder repositories share: names typed by a person are cleaned the same
// way everywhere, and codes compare the way SQLite's NOCASE does.

#include <string>
#include <string_view>

namespace quorvella_core::common::text {

// The pieces between runs of Unicode white space, joined with one space.
std::string squeeze(std::string_view s);

// Without Unicode white space at either end.
std::string_view trim(std::string_view s);

// Equal when only the letters A to Z differ in case (SQLite's NOCASE).
bool nocase_equal(std::string_view a, std::string_view b);

// How many Unicode scalar values the text holds.
std::size_t length(std::string_view s);

}  // namespace quorvella_core::common::text

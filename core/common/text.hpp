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
// The first `n` scalar values of the text (all of it when shorter).
std::string_view first(std::string_view s, std::size_t n);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex), for a query value.
std::string percent_encode(std::string_view text);

}  // namespace quorvella_core::common::text

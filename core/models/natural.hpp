#pragma once
// Natural order of names and codes with numbers in them: S2 < S10 < S10A, Apple < apple < Banana.

#include <compare>
#include <string_view>

namespace quorvella_core::models {

// A total order; only equal texts compare equal.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// For sorting: natural_cmp(a, b) < 0.
struct NaturalLess {
  bool operator()(std::string_view a, std::string_view b) const { return natural_cmp(a, b) < 0; }
};

}  // namespace quorvella_core::models

#pragma once
// Spreadsheets: each sheet as a heading and tab-separated rows; separated-values text as it is.

#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::files {

Result<std::string> sheet_text(std::string_view bytes);

// The text form of a decimal number: the shortest digits that read back to it, no exponent,
// no fraction when it is whole ("30", "41.5", "0.0001").
std::string number_text(double value);

}  // namespace quorvella_core::files

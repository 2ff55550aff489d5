#pragma once
// Final Draft screenplays (fdx): paragraphs with the usual screenplay indents and capitals.

#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::files {

Result<std::string> final_draft_text(std::string_view bytes);

}  // namespace quorvella_core::files

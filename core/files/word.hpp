#pragma once
// Word documents (docx): the text runs of "word/document.xml", one line per paragraph.

#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::files {

Result<std::string> word_text(std::string_view bytes);

}  // namespace quorvella_core::files

#pragma once
// A document's text, read once when it is added to a film.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::files {

struct Extracted {
  std::optional<std::string> text;     // NFKC; none for a kind without text or a PDF without a text layer
  std::optional<std::uint64_t> pages;  // PDFs only
};

// The text of a document of the given kind ("pdf", "docx", "fdx", "fountain", "text", "sheet";
// any other kind has none). Reads no file and keeps no state; a document that can't be read is
// refused with one sentence.
Result<Extracted> extract(std::string_view kind, std::string_view bytes);

// UTF-8 with U+FFFD for each invalid sequence, CR LF as LF, NFKC.
std::string plain_text(std::string_view bytes);

// Whether the text holds at least 20 characters that aren't white space: less is no text layer.
bool enough_text(std::string_view text);

// The refusal of an unreadable document, `label` naming its kind ("PDF", "Word file", ...).
Error unreadable(std::string_view label);

}  // namespace quorvella_core::files

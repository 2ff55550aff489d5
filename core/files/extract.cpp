#include "core/files/extract.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/files/pdf.hpp"
#include "core/files/screenplay.hpp"
#include "core/files/sheet.hpp"
#include "core/files/word.hpp"

namespace quorvella_core::files {

namespace unicode = quorvella_base::unicode;

Error unreadable(std::string_view label) {
  return Error::rejected(fmt::format("That {} can't be read; it may be damaged or password-protected", label));
}

bool enough_text(std::string_view text) {
  constexpr std::size_t wanted = 20;
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size() && n < wanted;) {
    const auto s = unicode::scalar_at(text, at);
    if (!unicode::is_white_space(s.code)) ++n;
    at += s.length;
  }
  return n >= wanted;
}

std::string plain_text(std::string_view bytes) {
  std::string text = unicode::lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return unicode::nfkc(out);
}

Result<Extracted> extract(std::string_view kind, std::string_view bytes) {
  if (kind == "text" || kind == "fountain") return Extracted{plain_text(bytes), std::nullopt};
  if (kind == "pdf") return pdf_text(bytes);
  if (kind == "docx") {
    BOOST_OUTCOME_TRY(auto text, word_text(bytes));
    return Extracted{std::move(text), std::nullopt};
  }
  if (kind == "fdx") {
    BOOST_OUTCOME_TRY(auto text, final_draft_text(bytes));
    return Extracted{std::move(text), std::nullopt};
  }
  if (kind == "sheet") {
    BOOST_OUTCOME_TRY(auto text, sheet_text(bytes));
    return Extracted{std::move(text), std::nullopt};
  }
  return Extracted{};
}

}  // namespace quorvella_core::files

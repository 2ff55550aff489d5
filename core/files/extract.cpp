/*
 * Turns a document's bytes into bounded NFKC text, with `extract` choosing the reader by kind.
 * Plain text and Fountain are decoded here, while PDF, Word, Final Draft and sheets go to their
 * own readers, whose errors pass through. `bounded_nfkc` applies the size limit and adds the line
 * that tells the reader of a cut.
 */
#include "core/files/extract.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/files/budget.hpp"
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
  // Counting stops at the twentieth visible character, so a long document costs no more than its
  // opening.
  for (std::size_t at = 0; at < text.size() && n < wanted;) {
    const auto s = unicode::scalar_at(text, at);
    if (!unicode::is_white_space(s.code)) ++n;
    at += s.length;
  }
  return n >= wanted;
}

namespace {

// The longest start of `text` within `n` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  // Past this line `text[n]` exists. If it is a continuation byte the cut would split a character,
  // so the end moves back to that character's first byte.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::string bounded_nfkc(std::string_view text, bool cut) {
  // The input is cut before normalising to bound the work, and the output is measured again
  // because NFKC can lengthen text: U+FDFA alone grows from 3 bytes to 33.
  cut = cut || text.size() > text_budget;
  std::string out = unicode::nfkc(utf8_prefix(text, text_budget));
  if (out.size() > text_budget) {
    out.resize(utf8_prefix(out, text_budget).size());
    cut = true;
  }
  if (cut) {
    // The closing line and its line breaks come on top of the budget, so a cut text ends slightly
    // above it.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += cut_line;
    out.push_back('\n');
  }
  return out;
}

std::string plain_text(std::string_view bytes) {
  // Each invalid byte grows to three, so only the budget's worth of bytes is decoded.
  const bool cut = bytes.size() > text_budget;
  std::string text = unicode::lossy(cut ? bytes.substr(0, text_budget) : bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  // `cut` has to be handed on: a 9 MiB file of nothing but CR LF pairs is cut to 8 MiB and shrinks
  // to 4 MiB here, which by its size alone would look complete.
  return bounded_nfkc(out, cut);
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
  // A kind without text, such as "image", is a success with neither text nor pages.
  return Extracted{};
}

}  // namespace quorvella_core::files

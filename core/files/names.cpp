/*
 * Decides what kind a file is and makes names fit to store or show. `kind_of` trusts a known
 * extension first and looks at the leading bytes only when the extension settles nothing.
 * `safe_name` repairs whatever it is given and always returns a name, whereas `clean_rename`
 * refuses a name that is empty or too long. Text is stepped through by whole characters wherever
 * it is cut.
 */
#include "core/files/names.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/intake/prepare.hpp"

namespace quorvella_core::files {

namespace unicode = quorvella_base::unicode;

namespace {

// The length is compared first, so input too short to hold the signature is a plain no and memcmp
// stays within the bytes.
bool has_at(std::span<const std::byte> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// The part after the last dot of the name's last component, as written; none without one (or
// with only a leading dot).
std::optional<std::string> extension_of(std::string_view name) {
  auto last = last_component(name);
  if (!last) return std::nullopt;
  const auto dot = last->rfind('.');
  // ".notes" has no extension, "a.tar.gz" has "gz", and "draft." has an empty one, which matches
  // no kind.
  if (dot == std::string::npos || dot == 0 || *last == "..") return std::nullopt;
  return last->substr(dot + 1);
}

std::optional<std::string> kind_of_extension(std::string_view ext) {
  // Keys are in lower case because `kind_of` lowers the extension before asking. The array's size
  // is written out, so a new entry needs the 22 raised with it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> table{{
      {"pdf", "pdf"},    {"fdx", "fdx"},       {"docx", "docx"},  {"fountain", "fountain"}, {"spmd", "fountain"},
      {"md", "text"},    {"markdown", "text"}, {"txt", "text"},   {"rtf", "text"},          {"text", "text"},
      {"xls", "sheet"},  {"xlsx", "sheet"},    {"xlsm", "sheet"}, {"ods", "sheet"},         {"csv", "sheet"},
      {"tsv", "sheet"},  {"png", "image"},     {"jpg", "image"},  {"jpeg", "image"},        {"webp", "image"},
      {"heic", "image"}, {"heif", "image"},
  }};
  for (const auto& [e, kind] : table) {
    if (e == ext) return std::string(kind);
  }
  return std::nullopt;
}

// The leading signatures of the picture formats the codecs know.
bool picture_signature(std::span<const std::byte> b) {
  // Signatures holding a zero byte are given with their length; built from the bare literal, a
  // string_view would end at the first zero.
  static constexpr std::array<std::string_view, 14> starts{"\x89PNG\r\n\x1a\n",
                                                           "\xff\xd8\xff",
                                                           "GIF87a",
                                                           "GIF89a",
                                                           std::string_view("II*\0", 4),
                                                           std::string_view("MM\0*", 4),
                                                           "DDS ",
                                                           "BM",
                                                           std::string_view("\0\0\1\0", 4),
                                                           "#?RADIANCE",
                                                           "#?RGBE",
                                                           "\x76\x2f\x31\x01",
                                                           "qoif",
                                                           "farbfeld"};
  for (auto s : starts) {
    if (has_at(b, 0, s)) return true;
  }
  // RIFF also opens other formats such as WAV, so the form type at byte 8 has to agree.
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return true;
  if (has_at(b, 4, "ftyp") && (has_at(b, 8, "avif") || has_at(b, 8, "avis"))) return true;
  // Netpbm pictures open with P1 to P7.
  if (b.size() >= 2 && b[0] == std::byte{'P'} && b[1] >= std::byte{'1'} && b[1] <= std::byte{'7'}) return true;
  return false;
}

}  // namespace

// Trailing slashes don't count: "a/b/" gives "b", while "/" and "a/.." give none. A backslash is
// an ordinary character here.
std::optional<std::string> last_component(std::string_view name) {
  std::string text = unicode::lossy(name);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

// The extension wins over the content: PNG bytes named "a.txt" are "text", while bytes starting
// with %PDF under "scan.bin" are "pdf".
std::optional<std::string> kind_of(std::string_view name, std::span<const std::byte> bytes) {
  if (auto ext = extension_of(name)) {
    // Extensions are ASCII; lower-casing them fully keeps "PDF" and "Pdf" alike.
    if (auto kind = kind_of_extension(unicode::to_lower(*ext))) return kind;
  }
  if (has_at(bytes, 0, "%PDF")) return "pdf";
  if (intake::is_heif(bytes) || picture_signature(bytes)) return "image";
  return std::nullopt;
}

// The extension is shown as the user wrote it, so "a.XYZ" is answered with ".XYZ"; a name without
// one gets "this kind of".
Error unsupported(std::string_view name) {
  auto ext = extension_of(name);
  return Error::rejected(
      fmt::format("Can't read {} files yet. PDF, Word, Final Draft, Fountain, text, spreadsheets and images work.",
                  ext ? "." + *ext : std::string("this kind of")));
}

// This only words the refusal. The limit is part of the sentence, so a changed limit must be
// changed here as well.
Error too_big(std::uint64_t size) {
  return Error::rejected(fmt::format("That file is {} MB; the limit is 50 MB", intake::mib_up(size)));
}

std::string safe_name(std::string_view name) {
  auto last = last_component(name);
  if (!last) return "file";
  std::string replaced;
  for (std::size_t at = 0; at < last->size();) {
    const auto s = unicode::scalar_at(*last, at);
    const char32_t c = s.code;
    // Letters and digits of any script stay. Each other character becomes one underscore, however
    // many bytes it had: "my*film?.pdf" turns into "my_film_.pdf".
    if (unicode::is_alphanumeric(c) || c == U' ' || c == U'-' || c == U'.' || c == U'_') {
      replaced.append(*last, at, s.length);
    } else {
      replaced.push_back('_');
    }
    at += s.length;
  }
  // Trimming comes before the dots are removed, so " .draft" ends up as "draft" and not as a
  // hidden file.
  std::string_view kept = unicode::trim(replaced);
  while (!kept.empty() && kept.front() == '.') kept.remove_prefix(1);
  std::size_t end = 0;
  // `n` counts characters while `end` moves in bytes, so the limit is the same for every script
  // and no character is split.
  for (std::size_t n = 0; end < kept.size() && n < max_name; ++n) end += unicode::scalar_at(kept, end).length;
  std::string out(kept.substr(0, end));
  return out.empty() ? "file" : out;
}

// Separators are dropped, not replaced: "a/b" becomes "ab". Going byte by byte is sound because
// these ASCII values never occur inside a longer UTF-8 character.
Result<std::string> clean_rename(std::string_view name) {
  std::string dropped;
  for (char ch : name) {
    if (ch != '/' && ch != ':' && ch != '\\') dropped.push_back(ch);
  }
  // Trimmed after the dropping, which can bare a space: "/ draft" becomes "draft".
  std::string out(unicode::trim(dropped));
  const std::size_t n = unicode::scalar_count(out);
  // The 120 in the sentence is plain text and doesn't follow `max_name`.
  if (n < 1 || n > max_name) return Error::rejected("Give the file a name (up to 120 characters)");
  return out;
}

// Here the limit is in bytes: "aé" cut to 2 gives "a", because é would end at byte 3. The result
// is a view into `text` and lives no longer than it.
std::string_view cut_to_bytes(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto len = unicode::scalar_at(text, end).length;
    if (end + len > bytes) break;
    end += len;
  }
  return text.substr(0, end);
}

}  // namespace quorvella_core::files

/*
 * Works on UTF-8 text through ICU: case mapping, normalization, trimming, counting, repair and
 * checking. The scanning functions step through the bytes with `scalar_at`, which turns ill-formed
 * bytes into U+FFFD instead of failing; only `is_utf8` reports them. Case mapping and
 * normalization copy pure ASCII directly and send other text through ICU's UTF-16 strings and
 * back. No state is kept between calls.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvella_base::unicode {

namespace {

bool all_ascii(std::string_view utf8) {
  return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString from_utf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// The start of the scalar that ends right before byte `end` (end > 0).
std::size_t scalar_before(std::string_view utf8, std::size_t end) {
  std::size_t start = end - 1;
  // At most three continuation bytes precede a lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
  // The scalar must end exactly at `end`. For "a\x80" the walk back reaches 'a', whose length 1 is
  // not 2, so the stray byte counts as a scalar of its own.
  if (scalar_at(utf8, start).length == end - start) return start;
  return end - 1;
}

// ASCII text takes the short road; anything else goes through ICU's full mappings.
std::string map_case(std::string_view utf8, bool upper) {
  if (all_ascii(utf8)) {
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    std::string out(utf8);
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  icu::UnicodeString u = from_utf8(utf8);
  if (upper) {
    // The root locale keeps the result independent of the machine's language settings. The length
    // may change: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, false); }

std::string to_upper(std::string_view utf8) { return map_case(utf8, true); }

// `at` must be below the size. The length is then at least 1, even for ill-formed bytes, and the
// loops that advance by it rely on that to end.
Scalar scalar_at(std::string_view utf8, std::size_t at) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, static_cast<int32_t>(utf8.size()), c);
  if (c < 0) c = 0xFFFD;
  return Scalar{static_cast<char32_t>(c), static_cast<std::size_t>(i) - at};
}

// Well-formed input comes back unchanged; "a\xFFb" grows from three bytes to five.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Scalar s = scalar_at(bytes, at);
    // A U+FFFD read from the text itself is written the same way.
    if (s.code == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, s.length));
    }
    at += s.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < utf8.size(); at += scalar_at(utf8, at).length) ++n;
  return n;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Wider than letters and decimal digits: "½" and "²" count through U_OTHER_NUMBER.
bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The result is a view into the argument's bytes, so it must not outlive them. Ill-formed bytes
// read as U+FFFD, which is not white space, and stop the trimming.
std::string_view trim_end(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    std::size_t start = scalar_before(utf8, end);
    if (!is_white_space(scalar_at(utf8, start).code)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) {
  utf8 = trim_end(utf8);
  std::size_t start = 0;
  while (start < utf8.size()) {
    const Scalar s = scalar_at(utf8, start);
    if (!is_white_space(s.code)) break;
    start += s.length;
  }
  return utf8.substr(start);
}

namespace {

std::string normalize(std::string_view utf8, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  // ASCII is already in both NFC and NFKC form.
  if (all_ascii(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  // If ICU fails, the caller still gets valid UTF-8, but not normalized.
  if (U_FAILURE(status)) return lossy(utf8);
  icu::UnicodeString u = from_utf8(utf8);
  icu::UnicodeString normal = n->normalize(u, status);
  if (U_FAILURE(status)) return lossy(utf8);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace

std::string nfkc(std::string_view utf8) { return normalize(utf8, icu::Normalizer2::getNFKCInstance); }

std::string nfc(std::string_view utf8) { return normalize(utf8, icu::Normalizer2::getNFCInstance); }

// `c` must be a valid scalar value, since the macro does no checking. U+20AC appends the three
// bytes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    // Runs of ASCII, most of any text, are looked through a word at a time.
    if (n - i >= 8) {
      std::uint64_t w;
      // memcpy because `s + i` may be unaligned. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // Tests the raw result, not `scalar_at`, so a U+FFFD really present in the text is accepted.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace quorvella_base::unicode

/*
 * Turns an address into the one written form the URL Standard gives it, or none where it doesn't
 * parse. serialised_url turns away input that isn't UTF-8, then runs parse, a state machine that
 * reads the bytes one at a time and fills a Url, and joins the parts into one string. Hosts go
 * through host_parse, which picks among the IPv6, opaque, domain and IPv4 forms. The parts are
 * percent-encoded while they are parsed, so the last step adds separators and encodes nothing.
 */
#include "core/update_feed/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "base/unicode.hpp"

namespace quorvella_core::update_feed {

namespace {

// The sets of bytes percent-encoded in each component. Every byte of a character beyond ASCII is
// above 0x7E, so the input is walked byte by byte.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// The range test takes controls, DEL and all bytes above ASCII for every set, so the cases list
// printable characters only. No set holds '%', so escapes already in the input pass through and
// aren't encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::c0: return false;
    case Set::fragment: return any(" \"<>`");
    case Set::query: return any(" \"#<>");
    case Set::special_query: return any(" \"#<>'");
    case Set::path: return any(" \"#<>?^`{}");
    case Set::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void encode(std::string& out, std::string_view bytes, Set set) {
  for (char ch : bytes) {
    // Bytes are taken as unsigned, so 0xC3 is written as "%C3" whether or not char is signed on
    // the platform.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers must have checked hex first. Setting bit 0x20 folds upper case into lower, so 'B'
// becomes 'b' and gives 1 + 10 = 11.
int hex_value(char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes with no entry give none, which equals no port number, so parse keeps whatever port they
// were written with.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A '%' without two hex digits after it stays: "%zz" comes back unchanged while "%41" gives "A".
// The result may hold any bytes, a NUL or broken UTF-8 included, which is why host_parse passes it
// through lossy and checks for forbidden characters afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) && hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// '%' isn't listed, because an opaque host is checked as written and keeps its escapes;
// forbidden_domain adds it for domains, which are already decoded when checked.
bool forbidden_host(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Returns at least one part, which lets callers use back(): an empty string gives one empty part,
// and "a." gives "a" and "". The parts are views into the caller's text, which has to outlive
// them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, octal after a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as 0. A lone "0" keeps radix 10,
  // because both prefix tests need two characters.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && hex(c)) {
      d = hex_value(c);
    } else if (digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // A long run of digits can't overflow: the value is cut back to just under 2^40 after each
    // digit, and the next step multiplies it by at most 16. The cut value is still above every
    // limit ipv4 tests, so such a part is refused there.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // past any address: saturate
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Catches digits that ipv4_number turns down. "a.09" isn't valid octal but still ends in a
  // number, so ipv4 is tried, fails, and the host is refused instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number covers all the bytes the earlier ones leave. "1.2.3" has three numbers, so the
  // limit is 1 << 16 and the address is 3 + (1 << 24) + (2 << 16), written 1.2.0.3. With four
  // numbers the limit is 256, with one it is 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Takes the text between the brackets and gives the address back with them. index is the next
// piece to fill; "::" takes up one piece itself, and compress is the index just after it.
std::optional<std::string> ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reading past the end gives NUL, which is neither a hex digit nor ':' nor '.', so the
  // lookaheads need no bounds tests of their own.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return std::nullopt;
    // A ':' where a piece should start means the one before ended in ':' too, so this is "::". A
    // second one is refused, as the zeros couldn't be shared out between the two.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read begin a dotted IPv4 tail, so p goes back to read them as decimal. The
    // tail fills two pieces, hence index may be 6 at most.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (index > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!digit(at(p))) return std::nullopt;
        while (digit(at(p))) {
          const unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = n;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + n;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
        // index moves on after the second and the fourth.
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
    ++index;
  }
  // Moves the pieces read after "::" to the end, last one first, which leaves the zeros in the
  // gap. For "::1", compress is 1 and index 2, so one swap exchanges pieces 7 and 1.
  if (compress) {
    int swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(*compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Away from the start, the piece before has already written one ':', so one more completes
      // the "::", as in "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// A domain's ASCII form by UTS #46, as the Standard asks it: no hyphen or length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII without an "xn--" label needs only lower-casing, so ICU is skipped. An "xn--" label does
  // go through it, since its punycode has to be checked.
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    bool punycode = false;
    for (auto label : split_dots(domain)) punycode = punycode || lowered(label.substr(0, 4)) == "xn--";
    if (!punycode) return lowered(domain);
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports an error when the result doesn't fit the capacity, and the host is then refused
  // rather than cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // ICU sets these bits whatever options it is given. They are masked out so that an empty or
  // over-long label, or a misplaced hyphen, doesn't refuse the host by itself.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> host_parse(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input) {
      if (forbidden_host(c)) return std::nullopt;
    }
    std::string out;
    encode(out, input, Set::c0);
    return out;
  }
  // Decoding comes before the domain mapping and the forbidden characters are looked for after
  // both, because either step can bring in characters the input didn't show: "%2F" becomes '/',
  // which is then refused.
  const std::string domain = quorvella_base::unicode::lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return ascii;
}

// '|' is accepted in place of ':'. parse rewrites it when the segment comes first in a file path,
// so shorten needs to know only the ':' form.
bool drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }
// Segments are compared in encoded form, where "%2e" is still as typed, so the escaped dots have
// to be matched too.
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The strings hold encoded text. Absent and empty differ: an empty host still writes "//" and an
// empty query "?", while none writes nothing. When opaque_path is set, path stays empty and isn't
// written.
struct Url {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<int> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;
};

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority, authority,
  host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go wherever they stand.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign = false, inside_brackets = false, password_token = false;
  int port = 0;
  const auto shorten = [&] {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
  };
  // One past the end is the end-of-input code point; the pointer may step back before the start.
  for (std::ptrdiff_t p = 0; p <= static_cast<std::ptrdiff_t>(input.size()); ++p) {
    // Kept apart from c, because a NUL byte within the input also makes c '\0'.
    const bool eof = p == static_cast<std::ptrdiff_t>(input.size());
    const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
    const std::string_view rest = eof ? std::string_view{} : std::string_view(input).substr(static_cast<std::size_t>(p) + 1);
    const bool is_special = special(url.scheme);
    switch (state) {
      case State::scheme_start:
        if (!eof && alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
          break;
        }
        return std::nullopt;  // no base to resolve against
      case State::scheme:
        if (!eof && (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (c == ':' && !eof) {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (special(url.scheme)) {
            state = State::special_authority_slashes;
          } else if (rest.starts_with('/')) {
            // The extra step consumes the '/' seen ahead, so the next state starts on the byte
            // after it, where a second '/' means that a host follows.
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = "";
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && !eof && rest.starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/' && !eof) {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (c == '@' && !eof) {
          // Only the last '@' ends the credentials. With "a@b@h" the first stores "a"; the second
          // shows that the earlier '@' belonged to them, so "%40" goes before "b" and the username
          // becomes "a%40b".
          if (at_sign) buffer.insert(0, "%40");
          at_sign = true;
          for (char b : buffer) {
            // Only the first ':' splits name from password; later ones are encoded, so "u:p:q" has
            // the password "p%3Aq".
            if (b == ':' && !password_token) {
              password_token = true;
              continue;
            }
            encode(password_token ? url.password : url.username, std::string_view(&b, 1), Set::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          if (at_sign && buffer.empty()) return std::nullopt;
          // No '@' followed the buffered text, so it is host and port. p goes to one before its
          // first byte, and the loop's ++p starts the host state on that byte.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::host:
        // Within brackets a ':' belongs to an IPv6 address and doesn't start a port.
        if (c == ':' && !eof && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = host_parse(buffer, !is_special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          --p;
          if (is_special && buffer.empty()) return std::nullopt;
          url.host = host_parse(buffer, !is_special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::port:
        if (!eof && digit(c)) {
          buffer.push_back(c);
          // The range is tested after each digit, so port stays below 655360 and can't overflow
          // however many digits come.
          port = port * 10 + (c - '0');
          if (port > 65535) return std::nullopt;
        } else if (eof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          if (!buffer.empty()) {
            url.port = port == default_port(url.scheme) ? std::nullopt : std::optional<int>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        url.host = "";
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (drive_letter(buffer)) {
            state = State::path;  // the buffer is read again as the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            url.host = host_parse(buffer, false);
            if (!url.host) return std::nullopt;
            if (*url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::path_start:
        if (is_special) {
          state = State::path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (eof || c == '/' || (is_special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (is_special && c == '\\'));
          // Before a slash, ".." only removes a segment; at the end of the path it also leaves an
          // empty one for the closing slash, so "/a/b/.." becomes "/a/".
          if (double_dot(buffer)) {
            shorten();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = State::query;
          }
          if (!eof && c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          encode(buffer, std::string_view(&c, 1), Set::path);
        }
        break;
      case State::opaque_path:
        if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          encode(*url.opaque_path, std::string_view(&c, 1), Set::c0);
        }
        break;
      case State::query:
        if (eof || c == '#') {
          // The set depends on the scheme: an apostrophe becomes "%27" in an https query and stays
          // as it is in a foo one.
          encode(*url.query, buffer, is_special ? Set::special_query : Set::query);
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::fragment:
        if (!eof) encode(*url.fragment, std::string_view(&c, 1), Set::fragment);
        break;
    }
  }
  return url;
}

}  // namespace

std::optional<std::string> serialised_url(std::string_view input) {
  if (!quorvella_base::unicode::is_utf8(input)) return std::nullopt;
  auto url = parse(input);
  if (!url) return std::nullopt;
  std::string out = url->scheme + ":";
  if (url->host) {
    out += "//";
    if (!url->username.empty() || !url->password.empty()) {
      out += url->username;
      if (!url->password.empty()) out += ":" + url->password;
      out += "@";
    }
    out += *url->host;
    if (url->port) out += fmt::format(":{}", *url->port);
  }
  if (url->opaque_path) {
    out += *url->opaque_path;
  } else {
    // Without the "/." an empty first segment would put "//" after the scheme, and the next
    // segment would read back as a host. "foo:/.//x" has the segments "" and "x" and is written
    // the same way again.
    if (!url->host && url->path.size() > 1 && url->path[0].empty()) out += "/.";
    for (const auto& segment : url->path) out += "/" + segment;
  }
  if (url->query) out += "?" + *url->query;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

}  // namespace quorvella_core::update_feed

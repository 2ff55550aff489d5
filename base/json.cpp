/*
 * Reads JSON text strictly into Boost.JSON values, writes values back as text, and turns them into
 * typed fields with readable errors. Parsing feeds events to a handler that keeps a stack of open
 * containers and stops at a repeated key. The compact writers share one recursive function steered
 * by a small options record; the indented writer recurses on its own and hands it scalars and
 * empty containers. The decoding helpers return their failures as error values, and those for a
 * wrong type describe the value that was found.
 */
#include "base/json.hpp"
#include "base/json_pretty.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace quorvella_base::json {

namespace {

// Builds values from parser events, refusing a key that repeats within one object.
class StrictHandler {
 public:
  // The parser reads these four limits from its handler; the largest size_t means no limit of
  // their own on lengths, while nesting is bounded in `parse_strict`.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    // An open container lives in its frame, not yet in its parent; `close` moves it there once it
    // is complete.
    frames_.push_back(Frame{value(array()), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Frame{value(object()), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return close(ec); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // Pieces of a long string or key gather in `text_`. Keys and strings share it, so whichever
    // ends must leave it empty for the next.
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    value v;
    // A text that came whole goes straight into its value, a long one copied once.
    if (text_.empty()) {
      v.emplace_string().assign(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      v.emplace_string() = text_;
      text_.clear();
    }
    return add(std::move(v), ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s.data(), s.size());
    Frame& top = frames_.back();
    // Checked when the key arrives, before its value is parsed: {"a":1,"a":2} stops at the second
    // "a". Values are added under their key as they complete, so the object already holds all
    // earlier keys.
    if (top.v.get_object().contains(text_)) {
      duplicate_ = std::move(text_);
      // The code only stops the parser; `parse_strict` looks at `duplicate_` first and builds the
      // real message from it.
      ec = boost::json::error::syntax;
      return false;
    }
    top.key = std::move(text_);
    // A moved-from string has no guaranteed content, so it is emptied explicitly before the next
    // text is appended.
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) { return add(value(i), ec); }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) { return add(value(u), ec); }
  bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) { return add(value(d), ec); }
  bool on_bool(bool b, boost::system::error_code& ec) { return add(value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return add(value(nullptr), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return false; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return false; }

  value take() { return std::move(result_); }
  // The key that repeated, if one did (it may be the empty key).
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  struct Frame {
    value v;
    // The key waiting for its value. It is kept per frame, so in {"a":{"b":1}} reading "b" doesn't
    // overwrite "a".
    std::string key;
  };

  bool add(value v, boost::system::error_code&) {
    // No open container means this value is the whole document.
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.v.is_array()) {
      top.v.get_array().push_back(std::move(v));
    } else {
      top.v.get_object().emplace(top.key, std::move(v));
    }
    return true;
  }

  bool close(boost::system::error_code& ec) {
    // Taken out and popped before `add`, so that the parent is the top frame and receives the
    // finished container; the outermost one becomes the result.
    value v = std::move(frames_.back().v);
    frames_.pop_back();
    return add(std::move(v), ec);
  }

  std::vector<Frame> frames_;
  std::string text_;
  std::optional<std::string> duplicate_;
  value result_;
};

bool all_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// How a value is written: its keys sorted or not, and where its long texts go when they are
// left out (none are when `left_out` is null).
struct Form {
  bool sort_keys;
  std::vector<LeftOut>* left_out = nullptr;
  // Counted in bytes of the unescaped text. A text of exactly this length is left out too; keys
  // never are.
  std::size_t long_text = 0;
};

void write_value(std::string& out, const value& v, const Form& form);

void write_object(std::string& out, const object& o, const Form& form) {
  out.push_back('{');
  bool first = true;
  auto one = [&](std::string_view key, const value& item) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, key);
    out.push_back(':');
    write_value(out, item, form);
  };
  if (form.sort_keys) {
    std::vector<const object::value_type*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    // Compares the keys byte by byte, which for UTF-8 is code point order and depends on no
    // locale. Pointers are sorted, so no value is copied.
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (const auto* kv : items) one(kv->key(), kv->value());
  } else {
    for (const auto& kv : o) one(kv.key(), kv.value());
  }
  out.push_back('}');
}

void write_value(std::string& out, const value& v, const Form& form) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: write_double(out, v.get_double()); break;
    case boost::json::kind::string: {
      const std::string_view s = v.get_string();
      if (form.left_out && s.size() >= form.long_text) {
        out += "\"\"";
        // The offset is that of the closing quote, where the text would go. After {"t": the output
        // has 5 characters, the empty quotes make it 7, and 6 is recorded. Offsets count the
        // output without the texts left out, and they rise, so filling in from the last to the
        // first keeps the earlier ones valid. The recorded text is not escaped.
        form.left_out->push_back(LeftOut{out.size() - 1, s});
      } else {
        write_string(out, s);
      }
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const value& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, form);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: write_object(out, v.get_object(), form); break;
  }
}

// The layout of `pretty`: every item of a non-empty array or object on its own line.
void write_pretty(std::string& out, const value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  // Empty containers skip both layouts and reach the last branch, which writes them as [] or {} on
  // the same line.
  if (v.is_array() && !v.get_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const value& item : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_pretty(out, item, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (v.is_object() && !v.get_object().empty()) {
    std::vector<const object::value_type*> items;
    items.reserve(v.get_object().size());
    for (const auto& kv : v.get_object()) items.push_back(&kv);
    std::sort(items.begin(), items.end(),
              [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    out.push_back('{');
    bool first = true;
    for (const auto* kv : items) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(out, kv->key());
      out += ": ";
      write_pretty(out, kv->value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else {
    write_value(out, v, Form{true});
  }
}

}  // namespace

Read<value> parse_strict(std::string_view text) {
  boost::json::parse_options opts;
  // The writers recurse once for each level of nesting, so this limit also bounds their stack use
  // on parsed values.
  opts.max_depth = 128;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  boost::json::basic_parser<StrictHandler> parser(opts);
  boost::system::error_code ec;
  // False says no more text follows, so a document cut short is an error here rather than a wait
  // for the rest.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (const auto& key = parser.handler().duplicate()) return JsonError{fmt::format("duplicate key `{}`", *key)};
  if (ec) return JsonError{ec.message()};
  // The parser stops after one document, and `used` tells how far it got. Blanks may follow, but a
  // second value, as in {} 1, is refused.
  if (!all_blank(text.substr(used))) return JsonError{"trailing characters"};
  return parser.handler().take();
}

// Keeps the keys in the object's own order, so two equal objects filled in a different order can
// give different text; `sorted` gives the same text for both.
std::string write(const value& v) {
  std::string out;
  write_value(out, v, Form{false});
  return out;
}

std::string sorted(const value& v) {
  std::string out;
  write_value(out, v, Form{true});
  return out;
}

// Entries are appended to `left_out`, which isn't cleared first; their offsets refer to the string
// returned by this call.
std::string sorted(const value& v, std::size_t long_text, std::vector<LeftOut>& left_out) {
  std::string out;
  write_value(out, v, Form{true, &left_out, long_text});
  return out;
}

std::string pretty(const value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

void write_double(std::string& out, double d) {
  // JSON has no infinity or NaN, so these are written as null and don't come back as numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out as decimal for moderate exponents.
  char buf[64];
  // 1234.5 comes out as "1.2345e+03": digits "12345" and exponent 3, hence k = 3 - 5 + 1 = -1 and
  // kk = 4, which puts the point after four digits again.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // std::from_chars takes a minus sign but not a plus.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;         // decimal point after kk digits
  if (negative) out.push_back('-');
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // The ".0" makes the number read back as a double instead of an integer. 1e15 has kk = 16 and
    // is written out in full; 1e16 has kk = 17 and becomes "1e16".
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so kk is less than the number of digits and at least one remains after
    // the point.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
}

namespace {

// Whether none of the eight bytes of `w` needs an escape: none is below 0x20, a quote or a
// backslash. Bytes of 0x80 and above never count, so UTF-8 passes.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // The exclusive or turns each matching byte into zero, and subtracting one then sets the high
  // bit of a zero byte. The `~` terms drop bytes whose high bit was set from the start.
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t found = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  // A borrow can mark a wrong byte, but only above one that truly matched, so the answer for the
  // whole word is exact. The position isn't, which is why `write_escaped` then goes on byte by
  // byte.
  return (found & highs) == 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // Room for the text and what usually follows it (the rest of its object, a line feed), so a
  // long text is copied once: a string that outgrows its room doubles, copying all written.
  out.reserve(out.size() + s.size() + 16 + s.size() / 64);
  out.push_back('"');
  write_escaped(out, s);
  out.push_back('"');
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Runs that need no escape are copied whole, and looked through a word at a time: a long text
  // costs a copy, not a push a byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      // Copied with memcpy because the text may start at any address, where a direct 8-byte read
      // could be misaligned.
      std::memcpy(&w, s.data() + i, 8);
      if (plain_word(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `i` is already past the escaped character, so the run ends at i - 1. In a"b the quote is at
    // index 1 and i is 2: one byte is copied and the next run starts at 2.
    out.append(s.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  // The rest since the last escape; for a text without escapes that is all of it.
  out.append(s.data() + run, s.size() - run);
}

// Returns the position of the matching name, so the order of `names` has to agree with what the
// caller makes of the index. The match is exact, including case. With the names `a` and `b`, the
// text "c" gives "unknown variant `c`, expected `a` or `b`".
Read<std::size_t> read_variant(const value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return invalid_type(v, "a string");
  std::string_view found = v.get_string();
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (name == found) return i;
    ++i;
  }
  std::string expected;
  if (names.size() == 0) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", *names.begin());
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    expected = "expected one of ";
    bool first = true;
    for (std::string_view name : names) {
      if (!first) expected += ", ";
      first = false;
      fmt::format_to(std::back_inserter(expected), "`{}`", name);
    }
  }
  return JsonError{fmt::format("unknown variant `{}`, {}", found, expected)};
}

std::string describe(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: {
      std::string n;
      write_double(n, v.get_double());
      return fmt::format("floating point `{}`", n);
    }
    // Goes through `write`, so the text appears quoted and escaped and can't break the message's
    // line.
    case boost::json::kind::string: return fmt::format("string {}", write(v));
    case boost::json::kind::array: return "a sequence";
    case boost::json::kind::object: return "a map";
  }
  return "a value";
}

JsonError invalid_type(const value& v, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

Read<bool> Decode<bool>::read(const value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.get_bool();
}

Read<std::string> Decode<std::string>::read(const value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::string(v.get_string());
}

Read<double> Decode<double>::read(const value& v) {
  if (v.is_double()) return v.get_double();
  // Integers are accepted because the parser delivers 1 as an int64, not a double. Beyond 2^53 the
  // conversion can round.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return invalid_type(v, "f64");
}

namespace detail {

Read<std::int64_t> read_signed(const value& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n >= lo && n <= hi) return n;
    return JsonError{fmt::format("invalid value: integer `{}`, expected {}", n, name)};
  }
  // The parser uses uint64 only for numbers above the int64 range, which no `hi` can reach, so
  // there is nothing to compare.
  if (v.is_uint64()) return JsonError{fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name)};
  return invalid_type(v, name);
}

Read<std::uint64_t> read_unsigned(const value& v, std::uint64_t hi, std::string_view name) {
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= hi) return static_cast<std::uint64_t>(n);
    return JsonError{fmt::format("invalid value: integer `{}`, expected {}", n, name)};
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= hi) return v.get_uint64();
    return JsonError{fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name)};
  }
  return invalid_type(v, name);
}

}  // namespace detail

Read<Fields> Fields::of(const value& v, std::string_view record, std::size_t count) {
  return of(v, record, count, count);
}

// Accepts a record as an object or as an array of its fields in order. Only the array's length is
// checked: with `least` 2 and `count` 3, four elements fail with "2 to 3 elements", while absent
// object keys show up later in `next`. The result points into `v`, which must outlive it.
Read<Fields> Fields::of(const value& v, std::string_view record, std::size_t least, std::size_t count) {
  if (v.is_object()) return Fields(&v.get_object(), nullptr);
  if (v.is_array()) {
    std::size_t n = v.get_array().size();
    if (n < least || n > count) {
      std::string expected = least == count ? fmt::format("{}", count) : fmt::format("{} to {}", least, count);
      return JsonError{fmt::format("invalid length {}, expected struct {} with {} elements", n, record, expected)};
    }
    return Fields(nullptr, &v.get_array());
  }
  return invalid_type(v, fmt::format("struct {}", record));
}

// For an array the key is ignored and each call takes the next element, so callers must ask for
// every field once and in the declared order; an object can be asked in any order. A null pointer
// means the field is absent, whereas a field holding JSON null gives a pointer to that value.
const value* Fields::next(std::string_view key) {
  if (arr_ != nullptr) {
    std::size_t i = index_++;
    return i < arr_->size() ? &(*arr_)[i] : nullptr;
  }
  return obj_->if_contains(key);
}

JsonError Fields::missing(std::string_view key) { return JsonError{fmt::format("missing field `{}`", key)}; }

JsonError Fields::with_key(JsonError e, std::string_view key) {
  // Adds the key at the end, so errors wrapped at several levels name the innermost key first:
  // "... for `b` for `a`".
  e.message = fmt::format("{} for `{}`", e.message, key);
  return e;
}

}  // namespace quorvella_base::json

#pragma once
// The program's one strict JSON reader, its compact writers and the typed readers of records.
//
// Strict means: no duplicate keys, no trailing text, no comments, valid UTF-8, and an
// integer field never takes a number written with a fraction or an exponent.
// `write` keeps object keys in the order they were built; `sorted` puts them in byte order
// at every depth. Both write numbers in their shortest round-trip form ("0.0", "1.5", "1e-7").

#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "base/errors.hpp"
#include "base/json_fwd.hpp"

namespace quorvella_base::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

Read<value> parse_strict(std::string_view text);

std::string write(const value& v);
std::string sorted(const value& v);

// A text that `sorted` left out of its output: its quotes are there, and `at` is where its
// escaped form goes between them. `text` is a view into the value written.
struct LeftOut {
  std::size_t at;
  std::string_view text;
};
// `sorted`, but each text of `long_text` bytes or more is left out, so a long one can be escaped
// a piece at a time as it is written out, instead of held whole in a second copy.
std::string sorted(const value& v, std::size_t long_text, std::vector<LeftOut>& left_out);
// Anything else would be converted to a value that is gone before the views into it are read.
template <class T>
std::string sorted(const T& v, std::size_t long_text, std::vector<LeftOut>& left_out) = delete;

// Appends one number or one quoted string in the writers' form.
void write_double(std::string& out, double d);
void write_string(std::string& out, std::string_view s);
// Appends the text as it goes between a string's quotes: a text's pieces escaped one after
// another give its whole escaped form.
void write_escaped(std::string& out, std::string_view s);

// A text that names one of a fixed set of variants: its index in `names`, or an error naming
// the variants ("unknown variant `x`, expected one of `a`, `b`, `c`").
Read<std::size_t> read_variant(const value& v, std::initializer_list<std::string_view> names);

// What a value is, for error texts ("floating point `12.5`", "null", "a string").
std::string describe(const value& v);
JsonError invalid_type(const value& v, std::string_view expected);

// Typed reading of one value (`Decode<T>` is declared in base/json_fwd.hpp).
template <class T>
Read<T> decode(const value& v) {
  return Decode<T>::read(v);
}

template <>
struct Decode<bool> {
  static Read<bool> read(const value& v);
};

template <>
struct Decode<std::string> {
  static Read<std::string> read(const value& v);
};

template <>
struct Decode<double> {
  // Integers are numbers too.
  static Read<double> read(const value& v);
};

namespace detail {
Read<std::int64_t> read_signed(const value& v, std::int64_t lo, std::int64_t hi, std::string_view name);
Read<std::uint64_t> read_unsigned(const value& v, std::uint64_t hi, std::string_view name);
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Decode<T> {
  static Read<T> read(const value& v) {
    if constexpr (std::is_signed_v<T>) {
      constexpr std::string_view name = sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8";
      BOOST_OUTCOME_TRY(auto n, detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
      return static_cast<T>(n);
    } else {
      constexpr std::string_view name = sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8";
      BOOST_OUTCOME_TRY(auto n, detail::read_unsigned(v, std::numeric_limits<T>::max(), name));
      return static_cast<T>(n);
    }
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static Read<std::optional<T>> read(const value& v) {
    if (v.is_null()) return std::optional<T>{};
    BOOST_OUTCOME_TRY(auto x, decode<T>(v));
    return std::optional<T>{std::move(x)};
  }
};

// An object read as a map: keys in byte order, whatever order the text gave.
template <class T>
struct Decode<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(const value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& kv : v.get_object()) {
      BOOST_OUTCOME_TRY(auto x, decode<T>(kv.value()));
      out.emplace(std::string(kv.key()), std::move(x));
    }
    return out;
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Read<std::vector<T>> read(const value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const value& item : v.get_array()) {
      BOOST_OUTCOME_TRY(auto x, decode<T>(item));
      out.push_back(std::move(x));
    }
    return out;
  }
};

// Reads the fields of one record, either from an object by key (unknown keys ignored) or
// from an array holding every field in declaration order. Call the field readers in
// declaration order: the position in the array form is the order of the calls.
class Fields {
 public:
  static Read<Fields> of(const value& v, std::string_view record, std::size_t count);
  // As above, but the array form may leave off trailing fields: it holds `least` to `count`
  // values, and a field left off reads as missing.
  static Read<Fields> of(const value& v, std::string_view record, std::size_t least, std::size_t count);

  // Missing: an error naming the key.
  template <class T>
  Read<T> required(std::string_view key) {
    const value* v = next(key);
    if (v == nullptr) return missing(key);
    return in_field(decode<T>(*v), key);
  }

  // Missing or null: none.
  template <class T>
  Read<std::optional<T>> optional(std::string_view key) {
    const value* v = next(key);
    if (v == nullptr) return std::optional<T>{};
    return in_field(decode<std::optional<T>>(*v), key);
  }

  // Missing: the fallback; present values must have the right type (null included).
  template <class T>
  Read<T> defaulted(std::string_view key, T fallback) {
    const value* v = next(key);
    if (v == nullptr) return fallback;
    return in_field(decode<T>(*v), key);
  }

 private:
  Fields(const object* obj, const array* arr) : obj_(obj), arr_(arr) {}
  const value* next(std::string_view key);
  static JsonError missing(std::string_view key);
  template <class T>
  static Read<T> in_field(Read<T> r, std::string_view key) {
    if (r) return r;
    return with_key(std::move(r).error(), key);
  }
  static JsonError with_key(JsonError e, std::string_view key);

  const object* obj_;
  const array* arr_;
  std::size_t index_ = 0;
};

}  // namespace quorvella_base::json

#pragma once
// How a tool reads its arguments. A value of another JSON type counts as absent, and so does
// every argument when `args` isn't an object (a line without "args" gives null).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvella_core::film::args {

inline const boost::json::value* arg(const boost::json::value& args, std::string_view key) {
  const boost::json::object* o = args.if_object();
  return o ? o->if_contains(key) : nullptr;
}

inline std::optional<std::string> text(const boost::json::value& args, std::string_view key) {
  const boost::json::value* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A float, a non-number or an integer above the signed 64-bit range is absent.
inline std::optional<std::int64_t> integer(const boost::json::value& args, std::string_view key) {
  const boost::json::value* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

inline std::optional<bool> flag(const boost::json::value& args, std::string_view key) {
  const boost::json::value* v = arg(args, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace quorvella_core::film::args

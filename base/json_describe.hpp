#pragma once
// Builds the JSON value of a plain record described with Boost.Describe: one object whose keys
// are the member names, in declaration order. Members may be text, booleans, integers, numbers,
// std::optional (none is null), std::vector (an array) or described records again. Any other
// type writes itself through a `json_value(const T&)` of its own namespace (found by
// argument-dependent lookup), e.g. an enumeration written as its text.
//
// Include this only in sources: it brings in Boost.Describe and mp11. Put the
// BOOST_DESCRIBE_STRUCT of a record beside its writer, in the record's namespace.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/json.hpp"

namespace quorvella_base::json {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Whether the record, or the record an optional or vector holds, is described where it is
// written: a vector's writer calls its items' writer, so it needs their name's part too.
template <class T>
struct described : boost::describe::has_describe_members<T> {};
template <class T>
struct described<std::optional<T>> : described<T> {};
template <class T, class A>
struct described<std::vector<T, A>> : described<T> {};
}  // namespace detail

// Whether the record's description is seen is part of the function's name: a record described
// beside its own writer and written elsewhere as a member (through its `json_value`) then gets
// two functions, not one template with two bodies that the linker would pick between (the pick
// made a writer that calls itself).
template <class T, bool described = detail::described<T>::value>
value to_value(const T& x);

// Appends the members of `x` to `out` in declaration order.
template <class T>
void put_members(object& out, const T& x) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto m) { out.emplace(m.name, to_value(x.*m.pointer)); });
}

template <class T, bool described>
value to_value(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return value(x);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = x;
    return value(boost::json::string_view(s.data(), s.size()));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return value(static_cast<std::int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    return value(static_cast<std::uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    return value(static_cast<double>(x));
  } else if constexpr (detail::is_optional<T>::value) {
    return x ? to_value(*x) : value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    array out;
    out.reserve(x.size());
    for (const auto& item : x) out.push_back(to_value(item));
    return out;
  } else if constexpr (described) {
    object out;
    put_members(out, x);
    return out;
  } else {
    return json_value(x);
  }
}

}  // namespace quorvella_base::json

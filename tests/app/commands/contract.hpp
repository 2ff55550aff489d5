/*
 * Reads the page's command list into an object keyed by command name and tests a real answer
 * against the shape an entry gives. A shape is itself JSON: a string of type names, an array, or
 * an object whose values are shapes again, so the check walks down shape and answer together.
 * Nothing is kept between calls; each read parses the list anew.
 */
#pragma once
// The page's list of commands (ui/contract/commands.json) and its result shapes, as the
// commands' tests read them.

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "tests/support/paths.hpp"

namespace quorvella_test {

namespace contract_json = boost::json;

// Every entry by name.
inline contract_json::object contract() {
  std::ifstream in(std::string(quorvella_test::paths::source_dir) + "/ui/contract/commands.json");
  std::stringstream all;
  all << in.rdbuf();
  const contract_json::value whole = contract_json::parse(all.str());
  contract_json::object out;
  for (const auto& c : whole.at("commands").as_array()) out[c.at("name").as_string()] = c;
  return out;
}

// Whether `v` has the contract's shape: a type name, an object of keys, a list, or one of several.
inline bool fits(const contract_json::value& shape, const contract_json::value& v) {
  if (shape.is_string()) {
    const std::string names(shape.as_string());
    // Names are found by substring, so one string can allow several types: under "string|null" a
    // null fails the string test, goes on and fits at "null".
    for (std::string_view t : {"string", "integer", "number", "boolean", "null", "object", "any"}) {
      if (names.find(t) == std::string::npos) continue;
      if (t == "any" || (t == "string" && v.is_string()) || (t == "integer" && v.is_int64()) ||
          (t == "number" && v.is_number()) || (t == "boolean" && v.is_bool()) || (t == "null" && v.is_null()) ||
          (t == "object" && v.is_object()))
        return true;
    }
    return false;
  }
  if (shape.is_array()) {
    const contract_json::array& a = shape.as_array();
    // One element means a list of that shape, which an empty list fits; several are alternatives.
    if (a.size() == 1) {
      if (!v.is_array()) return false;
      for (const auto& item : v.as_array()) {
        if (!fits(a[0], item)) return false;
      }
      return true;
    }
    for (const auto& one : a) {
      if (fits(one, v)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  const contract_json::object& o = v.as_object();
  std::size_t required = 0;
  for (const auto& [key, inner] : shape.as_object()) {
    std::string k(key);
    const bool optional = k.ends_with("?");
    if (optional) k.pop_back();
    const contract_json::value* got = o.if_contains(k);
    if (got == nullptr) {
      if (!optional) return false;
      continue;
    }
    ++required;
    if (!fits(inner, *got)) return false;
  }
  // Optional keys count when present, so an undeclared key fails: for a and b?, the object {a, c}
  // counts 1 against 2.
  return required == o.size();
}

}  // namespace quorvella_test

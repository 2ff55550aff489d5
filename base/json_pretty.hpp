#pragma once
// JSON written for people to read, beside the compact writers of base/json.hpp.

#include <string>

#include <boost/json/value.hpp>

namespace quorvella_base::json {

// `sorted` laid out for people: two-space indentation, ": " after keys, no final line break;
// empty arrays and objects stay "[]" and "{}".
std::string pretty(const boost::json::value& v);

}  // namespace quorvella_base::json

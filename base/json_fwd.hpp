#pragma once
// What a header needs to declare the JSON writer and reader of its records without bringing in
// Boost.JSON: the value types by name, `Read<T>` and the `Decode<T>` template to specialise.
// Define the functions where base/json.hpp is included.

#include <boost/json/fwd.hpp>

#include "base/errors.hpp"

namespace quorvella_base::json {

template <class T>
using Read = Outcome<T, JsonError>;

// Typed reading of one value. Specialise with a static `read(const value&)` for a record.
template <class T>
struct Decode;

}  // namespace quorvella_base::json

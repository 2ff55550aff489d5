#pragma once
// The repositories' names for the shared id helpers (core/common/ids.hpp), and random UUIDs in
// their written form.

#include <string>

#include "core/common/ids.hpp"

namespace quorvella_core::repo {

using common::IdGenerator;
using common::new_id;
using common::slugify;

// A random UUID version 4, hyphenated in lower case (36 characters).
std::string new_uuid();

}  // namespace quorvella_core::repo

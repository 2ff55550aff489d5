#pragma once
// The registry's rules for a stored hash, extension and relative path (quorvella_schema's
// valid_hash, valid_ext, valid_rel), written as SQL tests of the column `col`.
//
// Migration steps use these texts too, and a released step never changes: never change them.
// (SQLite's GLOB and length() stop at a NUL byte, where the C++ rules refuse the text.)

#include <string>
#include <string_view>

namespace quorvella_core::common::rules {

// Not empty, and only 0-9 and a-f.
std::string hash_ok(std::string_view col);
// 1 to 5 characters of a-z and 0-9.
std::string ext_ok(std::string_view col);
// Not empty, not beginning with "/", and no ".." between slashes.
std::string rel_ok(std::string_view col);

// hash_ok for the path views, which are made again whenever their text differs: ltrim reads the
// whole text, NUL bytes too, as the C++ rule does, at a quarter of GLOB's cost on a 64-digit hash.
std::string view_hash_ok(std::string_view col);

}  // namespace quorvella_core::common::rules

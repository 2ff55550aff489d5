#pragma once
// The film's files whose upload the server refused, made eligible again at once: asked when
// this person's role in the film changes to one that may add files.

#include <string_view>

#include "core/db/sqlite.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::blobs {

// On the locked writing connection; answers how many files it made eligible.
Result<int> retry_refused(const db::Connection& c, std::string_view project_id);

}  // namespace quorvella_core::blobs

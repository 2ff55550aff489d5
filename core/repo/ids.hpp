#pragma once
// The repositories' names for the shared id helpers (core/common/ids.hpp).

#include "core/common/ids.hpp"

namespace quorvella_core::repo {

using common::IdGenerator;
using common::new_id;
using common::slugify;

}  // namespace quorvella_core::repo

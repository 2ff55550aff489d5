#pragma once
// The repositories' name for the shared row reads (core/reads/read.hpp).

#include "core/reads/read.hpp"

namespace quorvella_core::repo {

namespace read = reads;

}  // namespace quorvella_core::repo

#pragma once
// The repositories' name for the shared text rules (core/common/text.hpp).

#include "core/common/text.hpp"

namespace quorvella_core::repo {

namespace text = common::text;

}  // namespace quorvella_core::repo

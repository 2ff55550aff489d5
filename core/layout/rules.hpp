#pragma once
// The layout's name for the stored-path rules as SQL (core/common/rules.hpp).

#include "core/common/rules.hpp"

namespace quorvella_core::layout {

namespace rules = common::rules;

}  // namespace quorvella_core::layout

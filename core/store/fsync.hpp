#pragma once
// The store's names for forcing files to stable storage (core/common/fsync.hpp).

#include "core/common/fsync.hpp"

namespace quorvella_core::store {

using common::sync;
using common::sync_dir;

}  // namespace quorvella_core::store

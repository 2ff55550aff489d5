#pragma once
// The page build carried in the program, as the page scheme's asset table.

#include <memory>

#include "app/platform/assets.hpp"

namespace quorvella_app::assets {

// Files are inflated on their first request and kept for the life of the program.
std::shared_ptr<const platform::AssetTable> embedded();

}  // namespace quorvella_app::assets

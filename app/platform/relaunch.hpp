#pragma once
// Starting a fresh copy of the program. The answer says whether the child really started, so a
// caller quits only when it did.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_app::platform {

// Starts `program` with `args` (standard streams inherited, not waited for); an error when the
// program can't be run at all.
quorvella_core::Result<void> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running executable with the one argument "--relaunched".
quorvella_core::Result<void> relaunch_self();

}  // namespace quorvella_app::platform

#pragma once
// The composition root: every engine of the core, made once on start and wired together.

#include <filesystem>
#include <memory>
#include <string>

#include "app/state/trash.hpp"
#include "base/errors.hpp"
#include "core/api/core.hpp"
#include "core/film/film.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_app::state {

// The data folder (holds "quorvella.db", "backups", "agent") and the films folder of the
// account folder that belongs to nobody: the application data folder, and home + "Quorvella/Projects".
struct Folders {
  std::filesystem::path data;
  std::filesystem::path films;
};
Folders folders(const std::filesystem::path& app_data, const std::filesystem::path& home);

struct Built {
  quorvella_core::api::Core core;
  std::shared_ptr<quorvella_core::film::Film> film;  // the film tools' surface, attached to `core`
};

// Builds every engine in order on `rt` under the origin "system", blocking the caller until
// it is done; a failing step ends it with the sentence the person sees, and what was built is
// dropped. `trash` takes the swept films' folders.
quorvella_base::Outcome<Built, std::string> init(quorvella_core::runtime::Runtime& rt, const Folders& folders,
                                                 TrashMove trash);

}  // namespace quorvella_app::state

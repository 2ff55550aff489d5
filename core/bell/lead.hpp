#pragma once
// A film lead's two decisions, stored on the synced rows themselves: approving a shot's current
// cover, and giving a scene to a person of the film. Only the owner or someone with full access
// may make them; a film only on this computer has no roles and allows both.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_core::bell {

// With `approved`, records the shot's cover at this moment as approved (replacing an earlier
// approval); without, takes the approval away, writing nothing when there is none.
Result<void> approve(const db::Db& db, std::string_view project_id, std::string_view shot_id, bool approved);

// A person of the film as the page names them.
struct Person {
  std::string id;
  std::string name;
};
// Gives the scene to the person, or to nobody; giving it to whoever has it writes nothing.
Result<void> assign(const db::Db& db, std::string_view project_id, std::string_view scene_id,
                    const std::optional<Person>& person);

}  // namespace quorvella_core::bell

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "core/reads/settings.hpp"
#include "core/repo/projects.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::api {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;

namespace {

// The Brief's owner record beside it, for a film only on this computer.
struct BriefOwner {
  bool exists = false;
  std::string install_id;
  std::string display_name;
};

BriefOwner owner_beside(const std::string& brief) {
  BriefOwner out;
  const fs::path file = fs::path(brief).parent_path() / "context.owner.json";
  std::ifstream in(file);
  if (!in) return out;
  out.exists = true;
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse_strict(text.str());
  if (!v || !v.value().is_object()) return out;
  const auto& o = v.value().as_object();
  if (const auto* id = o.if_contains("install_id"); id && id->is_string()) out.install_id = id->as_string();
  if (const auto* n = o.if_contains("display_name"); n && n->is_string()) out.display_name = n->as_string();
  return out;
}

struct Development {
  bool yes = false;
  std::optional<std::string> owner;
  std::optional<std::string> role;
};

// An account film: every role but "viewer". A film only on this computer: this install owns its
// Brief, or the Brief's folder holds no owner yet.
Result<Development> development(const Core& core, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(core.db, project_id));
  BOOST_OUTCOME_TRY(auto role, sharing::role(*core.db.read(), project_id));
  Development out;
  out.role = role;
  if (role) {
    out.yes = *role != "viewer";
    return out;
  }
  const BriefOwner owner = owner_beside(film.context_path);
  if (!owner.exists) {
    std::error_code ec;
    out.yes = fs::is_directory(fs::path(film.context_path).parent_path(), ec);
    return out;
  }
  BOOST_OUTCOME_TRY(auto install, reads::setting(core.db, "install_id"));
  out.yes = install && *install == owner.install_id;
  if (!owner.display_name.empty()) out.owner = owner.display_name;
  return out;
}

}  // namespace

Answer<void> require_dev(const Core& core, std::string_view project_id) {
  BOOST_OUTCOME_TRY(may_edit(core, project_id));
  BOOST_OUTCOME_TRY(auto dev, answer(development(core, project_id)));
  if (!dev.yes) return Sentence{"Only people with Development access change the library"};
  return quorvella_base::outcome::success();
}

Answer<Access> project_access(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Access> {
    BOOST_OUTCOME_TRY(auto dev, answer(development(core, project_id)));
    return Access{dev.yes, dev.owner, dev.role};
  });
}

}  // namespace quorvella_core::api

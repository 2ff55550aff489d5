/*
 * Creates, renames, trashes and lists whole films, and passes questions about a film's home or the
 * current workspace on to the workspaces code. Creation is the longest path: it chooses a folder,
 * fills in a Project, writes the film and its starting rows in one transaction, and removes the
 * folder again if that fails. Deleting only marks the film's row, after the owner and busy checks.
 * Each operation runs inside guarded, so an exception comes back as a sentence like any other
 * failure.
 */
#include "core/api/films.hpp"

#include <filesystem>
#include <system_error>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/api/frame.hpp"
#include "core/bring/cards.hpp"
#include "core/common/ids.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/reads/settings.hpp"
#include "core/workspaces/workspaces.hpp"
#include "gen/capabilities/catalogue.hpp"

namespace quorvella_core::api {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;
namespace projects = repo::projects;
using models::Project;

json::value to_json(const Access& a) {
  json::object out;
  out.emplace("development", a.development);
  out.emplace("owner", a.owner ? json::value(*a.owner) : json::value(nullptr));
  if (a.role) out.emplace("role", *a.role);
  return out;
}

namespace {

// One library scene; the three values go straight into the code, kind and position columns.
struct Library {
  const char* code;
  const char* kind;
  int position;
};
// Every new film starts with these four scenes, at positions 1 to 4, beside the ordinary scene
// S01, whose insert names no kind or position.
constexpr Library library[] = {
    {"Characters", "character", 1}, {"Locations", "location", 2}, {"Props", "prop", 3}, {"Looks", "look", 4}};

// The film's rows, in the unit of work the caller commits.
Result<void> insert_film(const db::Connection& c, const Project& p, const std::string& model) {
  // Both calls work on the caller's connection, so what they do in the database is kept or undone
  // together with the inserts below.
  BOOST_OUTCOME_TRY(auto home, workspaces::new_film_home(c));
  BOOST_OUTCOME_TRY(workspaces::follow_new_film(c, home));
  // The account id is read from the settings inside the statement; when there is no user_id row
  // the subquery gives NULL and the film is still inserted.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO projects (id, name, slug, dir, context_path, context_version, created_at, "
                              "account_id, workspace_id) VALUES (?1,?2,?3,?4,?5,0,?6,(SELECT value FROM settings "
                              "WHERE key = 'user_id'),?7)",
                              p.id, p.name, p.slug, p.dir, p.context_path, p.created_at, home));
  BOOST_OUTCOME_TRY(auto person, reads::current_user(c));
  // The composer starts with an empty prompt at revision 0. The parameters aren't bound in column
  // order: ?4 is the person, while ?2 is the model and ?3 the time.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO generator_state (project_id, user_id, revision, prompt, model_id, "
                              "updated_at) VALUES (?1, ?4, 0, '', ?2, ?3)",
                              p.id, model, p.created_at, person));
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO scenes (id, project_id, code, title, created_at, updated_at) "
                              "VALUES (?1, ?2, 'S01', '', ?3, ?3)",
                              common::new_id("scn"), p.id, p.created_at));
  for (const Library& l : library) {
    BOOST_OUTCOME_TRY(c.execute("INSERT INTO scenes (id, project_id, code, title, created_at, updated_at, kind, "
                                "position) VALUES (?1, ?2, ?3, '', ?4, ?4, ?5, ?6)",
                                common::new_id("scn"), p.id, l.code, p.created_at, l.kind, l.position));
  }
  return success();
}

std::string text_of(const fs::path& p) { return quorvella_base::unicode::lossy(p.string()); }

}  // namespace

Answer<Project> create_project(const Core& core, std::string_view name) {
  return guarded([&]() -> Answer<Project> {
    const auto models = quorvella_gen::capabilities::models();
    // The first model of the catalogue becomes the composer's model. An empty catalogue doesn't
    // stop the creation; the model id is then an empty string.
    const std::string model = models.empty() ? std::string() : models.front().id;
    const std::string trimmed(quorvella_base::unicode::trim(name));
    if (trimmed.empty()) return as_sentence(Error::rejected("project name is empty"));
    // Held to the end, so two creations never choose one slug.
    auto w = core.db.conn();
    auto folder = projects::choose_folder(*w, core.projects_dir, trimmed);
    if (!folder) return as_sentence(std::move(folder).error());
    Project p;
    p.id = common::new_id("prj");
    p.name = trimmed;
    p.slug = folder.value().slug;
    p.dir = text_of(folder.value().dir);
    p.context_path = text_of(folder.value().dir / "context.md");
    p.context_version = 0;
    p.created_at = db::now();
    // The lambda gives BOOST_OUTCOME_TRY something to return from: a failed insert or commit ends
    // up in made and doesn't leave create_project, so the folder below is still removed.
    Result<void> made = [&]() -> Result<void> {
      BOOST_OUTCOME_TRY(auto tx, w.tx());
      BOOST_OUTCOME_TRY(insert_film(tx.connection(), p, model));
      return tx.commit();
    }();
    if (!made) {
      std::error_code ignored;
      // Without its rows the folder belongs to no film. An error from the removal is dropped,
      // because the person needs to hear why the film wasn't made.
      fs::remove_all(folder.value().dir, ignored);
      return as_sentence(std::move(made).error());
    }
    return p;
  });
}

Answer<Project> rename_project(const Core& core, std::string_view project_id, std::string_view name) {
  return guarded([&]() -> Answer<Project> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    const std::string trimmed(quorvella_base::unicode::trim(name));
    if (trimmed.empty()) return as_sentence(Error::rejected("A project needs a name"));
    {
      // The connection handle is a temporary that ends with this statement, so it is no longer
      // held when get_project reads the film back.
      auto changed = core.db.conn()->execute("UPDATE projects SET name = ?2 WHERE id = ?1", project_id, trimmed);
      if (!changed) return as_sentence(std::move(changed).error());
      // No row changed means no film has this id; without this test the update would pass
      // silently.
      if (changed.value() == 0) return as_sentence(Error::not_found("That project"));
    }
    return answer(projects::get_project(core.db, project_id));
  });
}

Answer<void> delete_project(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<void> {
    // The assistant stops first, whatever follows, so none of its turns writes into a film on its way out.
    if (core.assistant) core.assistant->stop_project(project_id);
    // A film that can't be read is answered here with that read's own error, before the
    // transaction starts.
    if (auto film = projects::get_project(core.db, project_id); !film) return as_sentence(std::move(film).error());
    // The owner check, the busy check and the mark share one transaction, so the film is marked in
    // the same state it was checked in. An error from either check returns before the update.
    auto done = core.db.atomic([&](db::Tx& tx) -> Result<void> {
      const db::Connection& c = tx.connection();
      BOOST_OUTCOME_TRY(projects::owner_only(c, project_id));
      BOOST_OUTCOME_TRY(bool busy, projects::making(c, project_id));
      if (busy) return Error::rejected("Wait for the images in progress to finish.");
      // The deleted_at test keeps the first deletion time: a film already marked matches no row.
      // The row count isn't looked at, so that case also succeeds.
      BOOST_OUTCOME_TRY(c.execute("UPDATE projects SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                                  project_id, db::now()));
      return success();
    });
    if (!done) return as_sentence(std::move(done).error());
    return quorvella_base::outcome::success();
  });
}

Answer<std::vector<projects::ProjectCard>> project_cards(const Core& core) {
  return guarded([&]() -> Answer<std::vector<projects::ProjectCard>> {
    auto cards = projects::project_cards(core.db);
    if (!cards) return as_sentence(std::move(cards).error());
    std::vector<std::string> ids;
    ids.reserve(cards.value().size());
    for (const auto& card : cards.value()) ids.push_back(card.project.id);
    // The ids are in card order because the loop below joins the two lists by index. bring::cards
    // has to answer one entry for each id in that same order: entry 2 goes to card 2.
    auto bring = bring::cards(core.db, ids);
    if (!bring) return as_sentence(std::move(bring).error());
    for (std::size_t i = 0; i < ids.size(); ++i) cards.value()[i].bring = std::move(bring.value()[i]);
    // Runs last, when the cards already carry their bring state. A failure here, as in the two
    // reads above, fails the whole list.
    if (auto kept = workspaces::keep_cards(core.db, cards.value()); !kept) return as_sentence(std::move(kept).error());
    return std::move(cards).value();
  });
}

Answer<std::vector<Project>> list_projects(const Core& core) {
  return guarded([&]() -> Answer<std::vector<Project>> { return answer(projects::list_projects(core.db)); });
}

Answer<json::value> home_of_film(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<json::value> { return answer(workspaces::home_of_film(core.db, project_id)); });
}

Answer<json::value> set_workspace(const Core& core, const std::optional<std::string>& workspace_id) {
  return guarded([&]() -> Answer<json::value> { return answer(workspaces::set_place(core.db, workspace_id)); });
}

}  // namespace quorvella_core::api

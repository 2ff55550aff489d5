/*
 * Gives tests a film whose Brief lies in a real folder, so the code under test meets files as well
 * as database rows. brief_film comes first; the other helpers take the id it returns and find the
 * file through the path stored in the project record. Briefs, owner files and roles are put
 * straight on disk or into the table, past the checks being tested. Files and versions come back
 * as plain strings to compare.
 */
#include "tests/core/context/fixture.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/repo/projects.hpp"

namespace quorvella_test {

namespace context = quorvella_core::context;
namespace fs = std::filesystem;

std::string Briefs::brief_film(const std::string& name) {
  auto f = film(name);
  fs::create_directories(dir / f.id);
  return f.id;
}

fs::path Briefs::brief_of(const std::string& film) const {
  auto p = quorvella_core::repo::projects::get_project(db(), film);
  // Throwing ends the test at once, so no helper goes on with an empty path.
  if (!p) throw std::runtime_error(p.error().to_string());
  return p.value().context_path;
}

void Briefs::put(const std::string& film, const std::string& bytes) const {
  // Replaces any earlier content but makes no folders: with the film folder gone nothing is
  // written and no error is raised.
  std::ofstream(brief_of(film), std::ios::binary) << bytes;
}

std::string Briefs::file(const std::string& film) const {
  std::ifstream in(brief_of(film), std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Briefs::owned_by(const std::string& film, const std::string& install) const {
  std::ofstream(context::owner_path(brief_of(film)), std::ios::binary)
      << context::owner_text({install, "Someone", at(1)});
}

std::string Briefs::mine() const {
  auto id = context::install_id(db());
  if (!id) throw std::runtime_error(id.error().to_string());
  return id.value();
}

void Briefs::in_account(const std::string& film, const std::optional<std::string>& role) const {
  // No role becomes SQL NULL rather than an empty string. A second call overwrites the role, so a
  // test can change it midway.
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = {} WHERE id = '{}'",
                  role ? "'" + *role + "'" : "NULL", film));
}

std::string Briefs::versions(const std::string& film) const {
  // The id settles the order of versions that share a seq, so the string is the same on each run.
  return q(fmt::format("SELECT seq, author, COALESCE(note, '-'), text FROM brief_versions WHERE project_id = '{}' "
                       "ORDER BY seq DESC, id DESC",
                       film));
}

}  // namespace quorvella_test

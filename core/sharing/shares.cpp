/*
 * Keeps the `project_shares` rows in step with what the account's pull lists, and reads them back.
 * `noted` writes a row or removes it, and clears an earlier end; `ended` and `left` mark the end
 * through one shared statement. `ended_here` and `owner_faces` only read, and a row with
 * `ended_at` set counts as over for both.
 */
#include "core/sharing/shares.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::sharing {

namespace json = quorvella_base::json;

namespace {

// For a film that already has a row only `ended_at` changes: the stored owner and account stay,
// and ending it again moves the time forward. A film without a row gets one with no owner.
constexpr std::string_view end_share =
    "INSERT INTO project_shares (project_id, account_id, ended_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT (project_id) DO UPDATE SET ended_at = excluded.ended_at";

}  // namespace

Result<bool> noted(const db::Db& db, std::string_view account, std::string_view project_id,
                   const std::optional<json::value>& owner) {
  auto w = db.conn();
  struct Row {
    std::optional<std::string> owner_json;
    bool ended = false;
  };
  // Stays empty when the film's row belongs to another account; the insert below then takes that
  // row over, because its conflict is on the film alone.
  std::optional<Row> row;
  BOOST_OUTCOME_TRY(w->for_each(
      "SELECT owner_json, ended_at IS NOT NULL FROM project_shares WHERE project_id = ?1 AND account_id = ?2",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto text, r.get<std::optional<std::string>>(0));
        BOOST_OUTCOME_TRY(auto ended_flag, r.get<std::int64_t>(1));
        row = Row{std::move(text), ended_flag != 0};
        return success();
      },
      project_id, account));
  // Worked out before the writes, which clear `ended_at` or delete the row.
  const bool came_back = row && row->ended;
  if (owner && owner->is_object()) {
    std::string text = json::sorted(*owner);
    // The same owner on a live row needs no write, so repeated pulls leave the table alone. An
    // ended row is written even when its owner is unchanged, to make it live again.
    if (row && row->owner_json == text && !row->ended) return false;
    BOOST_OUTCOME_TRY(w->execute(
        "INSERT INTO project_shares (project_id, account_id, owner_json) VALUES (?1, ?2, ?3)\n"
        "                 ON CONFLICT (project_id) DO UPDATE SET account_id = excluded.account_id, "
        "owner_json = excluded.owner_json, ended_at = NULL",
        project_id, account, text));
    return came_back;
  }
  // Reached with no owner, or with one that isn't a JSON object: both drop the row.
  if (!row) return false;
  BOOST_OUTCOME_TRY(w->execute("DELETE FROM project_shares WHERE project_id = ?1", project_id));
  return came_back;
}

Result<std::vector<std::pair<std::string, std::string>>> ended(const db::Db& db, std::string_view account,
                                                               const std::vector<std::string>& listed) {
  auto w = db.conn();
  std::vector<std::pair<std::string, std::string>> live;
  // Live films come from the role in `projects`, so a shared film counts even without a
  // `project_shares` row. They are gathered first and ended after this read is over.
  BOOST_OUTCOME_TRY(w->for_each(
      "SELECT p.id, p.name FROM projects p WHERE p.account_id = ?1 AND p.role IN ('admin', 'editor', 'viewer')\n"
      "                  AND NOT EXISTS (SELECT 1 FROM project_shares s WHERE s.project_id = p.id AND s.ended_at IS NOT NULL)",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto name, r.get<std::optional<std::string>>(1));
        live.emplace_back(std::move(id), name.value_or(""));
        return success();
      },
      account));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& film : live) {
    // With A and B live and only B listed, A is ended and returned; the next call no longer
    // selects A. An empty list ends every live share.
    if (std::find(listed.begin(), listed.end(), film.first) != listed.end()) continue;
    BOOST_OUTCOME_TRY(w->execute(end_share, film.first, account, db::now()));
    // Added only after its write succeeded; the name is moved from here, so nothing may use `film`
    // afterwards.
    out.push_back(std::move(film));
  }
  return out;
}

Result<bool> ended_here(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto found, c.query_value<std::int64_t>(
                                    "SELECT EXISTS (SELECT 1 FROM project_shares WHERE project_id = ?1 AND ended_at IS NOT NULL)",
                                    project_id));
  return found != 0;
}

Result<void> left(const db::Db& db, std::string_view account, std::string_view project_id) {
  auto w = db.conn();
  BOOST_OUTCOME_TRY(w->execute(end_share, project_id, account, db::now()));
  return success();
}

// Gives a plain list: a failed read yields an empty one, and a record that can't be parsed is
// skipped. Someone who owns two shared films appears twice.
Faces owner_faces(const db::Db& db) {
  std::vector<std::string> texts;
  auto reader = db.read();
  auto read = reader->for_each(
      "SELECT owner_json FROM project_shares WHERE owner_json IS NOT NULL AND ended_at IS NULL",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto text, r.get<std::string>(0));
        texts.push_back(std::move(text));
        return success();
      });
  if (!read) return {};
  Faces out;
  for (const std::string& text : texts) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed.value().is_object()) continue;
    const json::object& o = parsed.value().as_object();
    const json::value* user = o.if_contains("user_id");
    const json::value* url = o.if_contains("photo_url");
    // Both members must be strings, so an owner whose photo address is null is left out.
    if (user && user->is_string() && url && url->is_string())
      out.emplace_back(std::string(user->as_string()), std::string(url->as_string()));
  }
  return out;
}

}  // namespace quorvella_core::sharing

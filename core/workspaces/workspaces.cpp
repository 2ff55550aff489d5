#include "core/workspaces/workspaces.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "core/bring/generate.hpp"
#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "core/reads/settings.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::workspaces {

namespace json = quorvella_base::json;

std::string drafts_key(std::string_view account) { return fmt::format("workspace_drafts:{}", account); }
std::string said_key(std::string_view account) { return fmt::format("workspaces_said:{}", account); }
std::string place_key(std::string_view account) { return fmt::format("workspace:{}", account); }
std::string create_key(std::string_view account) { return fmt::format("workspace_create:{}", account); }

Result<std::optional<std::string>> account(const db::Connection& c) { return bring::signed_in(c); }

namespace {

Result<Space> space_row(const db::Row& row) {
  Space s;
  BOOST_OUTCOME_TRY(s.id, row.get<std::string>(0));
  BOOST_OUTCOME_TRY(s.name, row.get<std::string>(1));
  BOOST_OUTCOME_TRY(s.role, row.get<std::string>(2));
  BOOST_OUTCOME_TRY(s.people, row.get<std::int64_t>(3));
  BOOST_OUTCOME_TRY(s.drafts, row.get<bool>(4));
  return s;
}

bool has(const std::vector<Space>& spaces, std::string_view id) {
  return std::any_of(spaces.begin(), spaces.end(), [&](const Space& s) { return s.id == id; });
}

bool may_make(const Space& s) { return s.role == "editor" || s.role == "admin"; }

// The film's workspace and whether it is in an account; a missing film is neither.
Result<std::pair<std::optional<std::string>, bool>> home_row(const db::Connection& c, std::string_view project_id) {
  std::pair<std::optional<std::string>, bool> out{std::nullopt, false};
  BOOST_OUTCOME_TRY(c.for_each("SELECT workspace_id, account_id IS NOT NULL FROM projects WHERE id = ?1",
                               [&](const db::Row& row) -> Result<void> {
                                 BOOST_OUTCOME_TRY(out.first, row.get<std::optional<std::string>>(0));
                                 BOOST_OUTCOME_TRY(out.second, row.get<bool>(1));
                                 return success();
                               },
                               project_id));
  return out;
}

const json::value off_state = json::parse_strict(
                                  R"({"on":false,"list":[],"current":null,"shared":{"count":0,"owner":null},"can_create":false})")
                                  .value();

}  // namespace

Result<std::vector<Space>> list(const db::Connection& c, std::string_view account) {
  return reads::all(c,
                    "SELECT id, name, role, people, id = coalesce((SELECT value FROM settings WHERE key = ?2), '') "
                    "FROM workspaces WHERE account_id = ?1 ORDER BY position, id",
                    space_row, account, drafts_key(account));
}

Result<std::vector<std::string>> shared_films(const db::Connection& c, std::string_view account,
                                              const std::vector<Space>& spaces) {
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT id, workspace_id FROM projects WHERE account_id = ?1 AND deleted_at IS NULL AND id NOT IN "
      "(SELECT project_id FROM project_shares WHERE ended_at IS NOT NULL) ORDER BY created_at DESC, rowid DESC",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto ws, row.get<std::optional<std::string>>(1));
        if (!ws || !has(spaces, *ws)) out.push_back(std::move(id));
        return success();
      },
      account));
  return out;
}

Place first_place(const std::vector<Space>& spaces, bool shared_first) {
  for (const Space& s : spaces)
    if (!s.drafts) return {Place::Kind::workspace, s.id};
  if (shared_first || spaces.empty()) return {Place::Kind::shared, {}};
  return {Place::Kind::workspace, spaces.front().id};
}

Result<Place> place(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto who, account(c));
  if (!who) return Place{};
  BOOST_OUTCOME_TRY(auto said, reads::setting(c, said_key(*who)));
  if (!said) return Place{};
  BOOST_OUTCOME_TRY(auto spaces, list(c, *who));
  BOOST_OUTCOME_TRY(auto stored, reads::setting(c, place_key(*who)));
  if (stored && *stored == "shared") return Place{Place::Kind::shared, {}};
  if (stored && has(spaces, *stored)) return Place{Place::Kind::workspace, *stored};
  if (std::any_of(spaces.begin(), spaces.end(), [](const Space& s) { return !s.drafts; }))
    return first_place(spaces, false);
  BOOST_OUTCOME_TRY(auto shared, shared_films(c, *who, spaces));
  return first_place(spaces, !shared.empty());
}

Result<json::value> state(const db::Conn& c) {
  return db::read_snapshot(c, [](const db::Connection& r) -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto where, place(r));
    BOOST_OUTCOME_TRY(auto who, account(r));
    if (!who || where.kind == Place::Kind::off) return off_state;
    BOOST_OUTCOME_TRY(auto spaces, list(r, *who));
    BOOST_OUTCOME_TRY(auto shared, shared_films(r, *who, spaces));
    json::value owner = nullptr;
    for (const std::string& film : shared) {
      auto found = sharing::owner(r, film);
      if (found && found.value()) {
        owner = sharing::to_json(*found.value());
        break;
      }
    }
    BOOST_OUTCOME_TRY(auto create, reads::setting(r, create_key(*who)));
    json::array listed;
    for (const Space& s : spaces) {
      json::object o;
      o.emplace("id", s.id);
      o.emplace("name", s.name);
      o.emplace("role", s.role);
      o.emplace("count", s.people);
      o.emplace("kind", s.drafts ? "drafts" : "team");
      listed.push_back(std::move(o));
    }
    json::object out;
    out.emplace("on", true);
    out.emplace("list", std::move(listed));
    out.emplace("current", where.kind == Place::Kind::workspace ? json::value(where.id) : json::value(nullptr));
    json::object shared_part;
    shared_part.emplace("count", static_cast<std::int64_t>(shared.size()));
    shared_part.emplace("owner", std::move(owner));
    out.emplace("shared", std::move(shared_part));
    out.emplace("can_create", create && *create == "1");
    return json::value(std::move(out));
  });
}

Result<json::value> set_place(const db::Conn& c, const std::optional<std::string>& workspace_id) {
  BOOST_OUTCOME_TRY(auto who, reads::current_user(c));
  BOOST_OUTCOME_TRY(repo::settings::set_setting(c, place_key(who), workspace_id ? *workspace_id : "shared"));
  return state(c);
}

namespace {

// One workspace as the server says it, viewing the texts of the server's list.
struct Said {
  std::string_view id;
  std::string_view name;
  std::string_view role;
  std::int64_t people = 0;
  std::optional<std::int64_t> changed;
};

std::string_view text_of(const json::value& v) {
  const boost::json::string& t = v.get_string();
  return std::string_view(t.data(), t.size());
}

// A JSON integer that fits 64 signed bits; a fraction or a larger number is none.
std::optional<std::int64_t> whole_of(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint64());
  return std::nullopt;
}

// The entries that count, in the server's order; `drafts` gets the "id" text of the first entry
// of kind "drafts", looked for before any entry is dropped (empty without one). Each entry's
// members are walked once rather than looked up key by key: an object's keys are unique.
std::vector<Said> said_by_server(const json::array& list, std::string& drafts) {
  std::vector<Said> out;
  out.reserve(list.size());
  bool drafts_found = false;
  for (const json::value& entry : list) {
    if (!entry.is_object()) continue;
    // Empty texts that point somewhere: a null view would be bound as NULL.
    Said s;
    s.name = "";
    s.role = "viewer";
    bool is_drafts = false;
    for (const auto& member : entry.get_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      const json::value& v = member.value();
      if (key == "id") {
        if (v.is_string()) s.id = text_of(v);
      } else if (key == "name") {
        if (v.is_string()) s.name = text_of(v);
      } else if (key == "role") {
        if (v.is_string()) s.role = text_of(v);
      } else if (key == "count") {
        s.people = whole_of(v).value_or(0);
      } else if (key == "changed") {
        s.changed = whole_of(v);
      } else if (key == "kind") {
        is_drafts = v.is_string() && text_of(v) == "drafts";
      }
    }
    if (!drafts_found && is_drafts) {
      drafts_found = true;
      drafts = std::string(s.id);
    }
    if (s.id.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// The column's text without a copy, good until the statement steps again; none unless a text.
// Read straight off the column's value: this runs for every column of every kept row on every
// pull, where the checked reads of `Row` cost more than the comparison. The value is unguarded
// by a mutex, which is safe on a connection only one thread uses at a time, as every one is.
std::optional<std::string_view> column_text(sqlite3_stmt* st, int i) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// A kept row (columns 2 to 6: id, name, role, people, changed) against the server's entry.
bool same_row(sqlite3_stmt* st, const Said& s) {
  if (column_text(st, 2) != s.id || column_text(st, 3) != s.name || column_text(st, 4) != s.role) return false;
  sqlite3_value* people = sqlite3_column_value(st, 5);
  if (sqlite3_value_type(people) != SQLITE_INTEGER || sqlite3_value_int64(people) != s.people) return false;
  if (!s.changed) return sqlite3_column_type(st, 6) == SQLITE_NULL;
  char mark[24];
  const auto written = std::to_chars(mark, mark + sizeof mark, *s.changed);
  return column_text(st, 6) == std::string_view(mark, static_cast<std::size_t>(written.ptr - mark));
}

// The rows and the settings in one statement, so one snapshot answers both and no transaction
// needs opening around them; the first column tells a row (0) from each setting (1 to 3).
// Unsorted: each row is held against the server's entry at its position, which every writer of
// the table keeps at 0, 1, 2 and on. The settings are three equality look-ups, where an IN list
// would build a temporary table on every call.
constexpr const char* kept_query =
    "SELECT 0, position, id, name, role, people, changed FROM workspaces WHERE account_id = ?1 "
    "UNION ALL SELECT 1, NULL, value, NULL, NULL, NULL, NULL FROM settings WHERE key = ?2 "
    "UNION ALL SELECT 2, NULL, value, NULL, NULL, NULL, NULL FROM settings WHERE key = ?3 "
    "UNION ALL SELECT 3, NULL, value, NULL, NULL, NULL, NULL FROM settings WHERE key = ?4";

// Whether this computer's copy already says all the server said, compared as it is read: no
// row is copied out.
Result<bool> kept_as_said(const db::Connection& c, std::string_view account, const std::vector<Said>& fresh,
                          const std::string& drafts, bool can_create, const std::string& create_at,
                          const std::string& said_at, const std::string& drafts_at) {
  bool same = true;
  bool said = false;
  bool create = false;
  bool drafts_seen = false;
  std::vector<bool> seen(fresh.size(), false);
  std::size_t rows = 0;
  BOOST_OUTCOME_TRY(c.for_each(
      kept_query,
      [&](const db::Row& row) -> Result<void> {
        if (!same) return success();
        sqlite3_stmt* st = row.handle();
        switch (sqlite3_column_int64(st, 0)) {
          case 0: {
            ++rows;
            const std::int64_t at = sqlite3_column_int64(st, 1);
            if (at < 0 || static_cast<std::uint64_t>(at) >= fresh.size() || seen[static_cast<std::size_t>(at)] ||
                !same_row(st, fresh[static_cast<std::size_t>(at)]))
              same = false;
            else
              seen[static_cast<std::size_t>(at)] = true;
            break;
          }
          case 1: create = column_text(st, 2) == "1"; break;
          case 2: said = true; break;
          default:
            drafts_seen = true;
            if (column_text(st, 2).value_or("") != drafts) same = false;
            break;
        }
        return success();
      },
      account, create_at, said_at, drafts_at));
  if (!drafts_seen && !drafts.empty()) same = false;
  return same && rows == fresh.size() && said && create == can_create;
}

}  // namespace

Result<bool> noted(const db::Conn& c, std::string_view account, const json::array& server_list, bool can_create) {
  std::string drafts;
  const std::vector<Said> fresh = said_by_server(server_list, drafts);
  const std::string create_at = create_key(account);
  const std::string said_at = said_key(account);
  const std::string drafts_at = drafts_key(account);
  // Nearly every pull brings the list unchanged: one read on a reader answers it, and the
  // writer stays free for the edits.
  {
    auto r = c.read();
    BOOST_OUTCOME_TRY(bool same, kept_as_said(*r, account, fresh, drafts, can_create, create_at, said_at, drafts_at));
    if (same) return false;
  }
  // Held from the look again to the commit, so the comparison and the rewrite see no other
  // write; a pull that wrote the same list since the reader looked leaves nothing to do.
  auto w = c.conn();
  BOOST_OUTCOME_TRY(bool same, kept_as_said(*w, account, fresh, drafts, can_create, create_at, said_at, drafts_at));
  if (same) return false;

  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(tx.connection().execute("DELETE FROM workspaces WHERE account_id = ?1", account));
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const Said& s = fresh[i];
    const std::optional<std::string> changed =
        s.changed ? std::optional<std::string>(std::to_string(*s.changed)) : std::nullopt;
    BOOST_OUTCOME_TRY(tx.connection().execute(
        "INSERT INTO workspaces (account_id, id, name, role, people, changed, position) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7)",
        account, s.id, s.name, s.role, s.people, changed, static_cast<std::int64_t>(i)));
  }
  BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, create_at, can_create ? "1" : "0"));
  BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, said_at, "1"));
  BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, drafts_at, drafts));
  BOOST_OUTCOME_TRY(tx.commit());
  return true;
}

Result<std::optional<std::string>> new_film_home(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto who, account(c));
  if (!who) return std::optional<std::string>{};
  BOOST_OUTCOME_TRY(auto spaces, list(c, *who));
  BOOST_OUTCOME_TRY(auto where, place(c));
  if (where.kind == Place::Kind::workspace) {
    for (const Space& s : spaces)
      if (s.id == where.id && may_make(s)) return std::optional<std::string>(s.id);
  }
  for (const Space& s : spaces)
    if (s.drafts) return std::optional<std::string>(s.id);
  for (const Space& s : spaces)
    if (may_make(s)) return std::optional<std::string>(s.id);
  return std::optional<std::string>{};
}

Result<void> follow_new_film(const db::Connection& c, const std::optional<std::string>& workspace_id) {
  BOOST_OUTCOME_TRY(auto who, account(c));
  if (!who || !workspace_id) return success();
  BOOST_OUTCOME_TRY(auto where, place(c));
  if (where == Place{Place::Kind::workspace, *workspace_id}) return success();
  BOOST_OUTCOME_TRY(auto spaces, list(c, *who));
  if (!has(spaces, *workspace_id)) return success();
  return repo::settings::set_setting(c, place_key(*who), *workspace_id);
}

Result<void> keep_cards(const db::Conn& c, std::vector<repo::projects::ProjectCard>& cards) {
  return db::read_snapshot(c, [&](const db::Connection& r) -> Result<void> {
    BOOST_OUTCOME_TRY(auto where, place(r));
    if (where.kind == Place::Kind::off) return success();
    BOOST_OUTCOME_TRY(auto who, account(r));
    std::vector<Space> spaces;
    if (who) {
      BOOST_OUTCOME_TRY(spaces, list(r, *who));
    }
    // One read of every film's home instead of one query per card.
    std::unordered_map<std::string, std::pair<std::optional<std::string>, bool>> homes;
    BOOST_OUTCOME_TRY(r.for_each("SELECT id, workspace_id, account_id IS NOT NULL FROM projects",
                                 [&](const db::Row& row) -> Result<void> {
                                   BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
                                   auto& h = homes[id];
                                   BOOST_OUTCOME_TRY(h.first, row.get<std::optional<std::string>>(1));
                                   BOOST_OUTCOME_TRY(h.second, row.get<bool>(2));
                                   return success();
                                 }));
    std::erase_if(cards, [&](const repo::projects::ProjectCard& card) {
      const auto it = homes.find(card.project.id);
      const bool in_account = it != homes.end() && it->second.second;
      const std::optional<std::string> ws = it != homes.end() ? it->second.first : std::nullopt;
      if (where.kind == Place::Kind::workspace) return in_account && ws != where.id;
      if (!in_account) return !spaces.empty();
      return ws && has(spaces, *ws);
    });
    return success();
  });
}

Result<json::value> home_of_film(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto target, db::read_snapshot(c, [&](const db::Connection& r)
                                                       -> Result<std::optional<std::optional<std::string>>> {
    BOOST_OUTCOME_TRY(auto home, home_row(r, project_id));
    BOOST_OUTCOME_TRY(auto who, account(r));
    if (!who || !home.second) return std::optional<std::optional<std::string>>{};
    auto spaces = list(r, *who);
    // A list that can't be read shows the shared films.
    if (home.first && spaces && has(spaces.value(), *home.first))
      return std::optional<std::optional<std::string>>(home.first);
    return std::optional<std::optional<std::string>>(std::optional<std::string>{});
  }));
  if (!target) return state(c);
  return set_place(c, *target);
}

}  // namespace quorvella_core::workspaces

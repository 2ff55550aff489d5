/*
 * Answers two questions for the film code: where a person's photo lies on disk, and what the
 * database says of a film's role and owner. The photo functions build on each other, from
 * `photo_name` through `photo_in` to `photo_here`, so an id refused by the first gets no path or
 * address from the others. `owner` joins both halves, reading the share's record and then looking
 * for the photo.
 */
#include "core/sharing/sharing.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::sharing {

namespace json = quorvella_base::json;
namespace fs = std::filesystem;

std::optional<fs::path> people_folder(const db::Connection& c) {
  auto file = c.file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / "people";
}

std::optional<std::string> photo_name(std::string_view user_id) {
  // Only an account id can name a file: nothing else reaches the path.
  const bool id_like =
      user_id.size() == 36 && std::all_of(user_id.begin(), user_id.end(), [](char ch) {
        // Length and characters are checked, not where the hyphens stand. No dot or slash can
        // pass, so the name stays one component inside the folder.
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '-';
      });
  if (!id_like) return std::nullopt;
  return fmt::format("{}.img", user_id);
}

std::optional<fs::path> photo_in(const fs::path& folder, std::string_view user_id) {
  auto name = photo_name(user_id);
  if (!name) return std::nullopt;
  return folder / *name;
}

std::optional<fs::path> photo_in(const db::Connection& c, std::string_view user_id) {
  auto folder = people_folder(c);
  if (!folder) return std::nullopt;
  return photo_in(*folder, user_id);
}

// The id goes in as given, unescaped and unchecked; `photo_here` calls this only after `photo_in`
// has accepted the id.
std::string photo_url(std::string_view user_id) {
  // Called for every face of a list: put together without a format.
  constexpr std::string_view head = "quorvella://localhost/people/";
  constexpr std::string_view tail = "/photo";
  std::string out;
  out.reserve(head.size() + user_id.size() + tail.size());
  out.append(head).append(user_id).append(tail);
  return out;
}

std::optional<std::string> photo_here(const db::Connection& c, std::string_view user_id) {
  std::error_code ec;
  // With `ec` passed, a failed look at the disk counts as no photo instead of throwing.
  if (auto file = photo_in(c, user_id); file && fs::is_regular_file(*file, ec)) return photo_url(user_id);
  return std::nullopt;
}

std::optional<OwnerRecord> owner_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const json::object& o = parsed.value().as_object();
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
    // A member that is absent or not a string is none by itself; the others are still kept.
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  return OwnerRecord{member("user_id"), member("email"), member("name")};
}

json::value to_json(const Owner& o) {
  auto text = [](const std::optional<std::string>& s) -> json::value {
    return s ? json::value(boost::json::string_view(*s)) : json::value(nullptr);
  };
  json::object out;
  out.emplace("email", text(o.email));
  out.emplace("name", text(o.name));
  out.emplace("photo_url", text(o.photo_url));
  return out;
}

Result<std::optional<Owner>> owner(const db::Connection& c, std::string_view project_id) {
  // Two levels of optional: the outer is empty when no row matches, the inner when the row's
  // `owner_json` is NULL. Both must be tested before the text is read.
  BOOST_OUTCOME_TRY(auto record, c.query_optional<std::optional<std::string>>(
                                     "SELECT s.owner_json FROM project_shares s JOIN projects p ON p.id = s.project_id "
                                     "WHERE s.project_id = ?1 AND s.ended_at IS NULL AND p.account_id IS NOT NULL "
                                     "AND p.role IN ('admin', 'editor', 'viewer')",
                                     project_id));
  if (!record || !*record) return std::optional<Owner>{};
  auto read = owner_record(**record);
  if (!read) return std::optional<Owner>{};
  Owner out{std::move(read->email), std::move(read->name), std::nullopt};
  // The disk is looked at on every call, so a photo stored later shows up without any change to
  // the database.
  if (read->user_id) out.photo_url = photo_here(c, *read->user_id);
  return std::optional<Owner>(std::move(out));
}

Result<std::optional<std::string>> role(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto st, c.cached("SELECT account_id, role FROM projects WHERE id = ?1"));
  BOOST_OUTCOME_TRY(st.bind_all(project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  BOOST_OUTCOME_TRY(auto account, st.row().get<std::optional<std::string>>(0));
  // The account is tested before the role: a film with no account has no role, even if one is
  // stored. With an account, a NULL role gives "owner" and "editor" gives "editor".
  if (!account) return std::optional<std::string>{};
  BOOST_OUTCOME_TRY(auto stored, st.row().get<std::optional<std::string>>(1));
  return std::optional<std::string>(stored.value_or("owner"));
}

Result<bool> viewer(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto r, role(c, project_id));
  // No role gives false, so a film only on this computer isn't view-only.
  return r && *r == "viewer";
}

}  // namespace quorvella_core::sharing

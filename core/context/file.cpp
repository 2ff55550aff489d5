/*
 * Reads and writes a film's Brief together with the owner file beside it. `read` gathers content,
 * hash and owner into a ContextFile, and the other operations build on it: read_for puts the
 * sharing role in place of the owner rule, write_checked compares the hash with the one its caller
 * last saw, and create and take_ownership claim the file before reading it back. Ownership rests
 * on the install id kept in the settings, which must equal the id in the owner file.
 */
#include "core/context/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/authors/authors.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/settings.hpp"
#include "core/sharing/sharing.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::context {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;
namespace unicode = quorvella_base::unicode;

namespace {

using quorvella_base::bytes_of;
using quorvella_base::text_of;


// A bare file name has no parent path and counts as having no folder. With `ec`, a failed lookup
// gives false instead of throwing.
bool folder_exists(const fs::path& brief) {
  const fs::path parent = brief.parent_path();
  std::error_code ec;
  return !parent.empty() && fs::is_directory(parent, ec);
}

}  // namespace

json::value to_json(const Owner& o) {
  json::object out;
  out.emplace("install_id", o.install_id);
  out.emplace("display_name", o.display_name);
  out.emplace("created_at", o.created_at);
  return out;
}

json::value to_json(const ContextFile& f) {
  json::object out;
  out.emplace("path", f.path);
  out.emplace("available", f.available);
  out.emplace("exists", f.exists);
  out.emplace("text", f.text);
  out.emplace("hash", f.hash ? json::value(*f.hash) : json::value(nullptr));
  out.emplace("owner", f.owner ? to_json(*f.owner) : json::value(nullptr));
  out.emplace("editable", f.editable);
  return out;
}

fs::path owner_path(const fs::path& brief) { return fs::path(brief).replace_filename("context.owner.json"); }

// write_string escapes the values, so a display name containing a quote still gives JSON that
// read_owner can parse.
std::string owner_text(const Owner& o) {
  std::string out = "{\n";
  auto member = [&](std::string_view key, std::string_view value, bool last) {
    out += "  ";
    json::write_string(out, key);
    out += ": ";
    json::write_string(out, value);
    out += last ? "\n" : ",\n";
  };
  member("install_id", o.install_id, false);
  member("display_name", o.display_name, false);
  member("created_at", o.created_at, true);
  out += "}";
  return out;
}

Result<std::string> install_id(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto stored, repo::settings::setting(c, "install_id"));
  if (stored) return std::move(*stored);
  // Two first calls may race here: the first insert wins and both read back the same row.
  auto w = c.conn();
  BOOST_OUTCOME_TRY(
      w->execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('install_id', ?1)", repo::new_uuid()));
  // Reads the stored row instead of returning the id made above, which OR IGNORE drops when
  // another caller inserted first.
  return w->query_value<std::string>("SELECT value FROM settings WHERE key = 'install_id'");
}

Result<std::string> display_name(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto stored, repo::settings::user_setting(c, "display_name"));
  if (stored && !unicode::trim(*stored).empty()) return std::move(*stored);
  // An empty USER counts as none, so a recorded Brief version never has an empty author.
  const char* user = std::getenv("USER");
  // `lossy` alters invalid UTF-8, so a difference means USER isn't valid text and the fallback
  // below applies.
  if (user != nullptr && *user != '\0' && unicode::lossy(user) == user) return std::string(user);
  return std::string("Operator");
}

Result<std::optional<std::string>> me(const db::Conn& c) { return authors::signer(*c.read()); }

// A damaged owner file counts as no owner: `read` then reports the Brief as not editable, and
// take_ownership may replace the file.
std::optional<Owner> read_owner(const fs::path& brief) {
  auto bytes = store::read_file(owner_path(brief));
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(text_of(bytes.value()));
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const json::object& o = parsed.value().as_object();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto id = text("install_id");
  auto name = text("display_name");
  auto created = text("created_at");
  if (!id || !name || !created) return std::nullopt;
  return Owner{std::move(*id), std::move(*name), std::move(*created)};
}

Result<ContextFile> read(const db::Conn& c, const fs::path& brief) {
  BOOST_OUTCOME_TRY(auto mine, install_id(c));
  const bool folder = folder_exists(brief);
  ContextFile out;
  out.path = unicode::lossy(brief.native());
  auto bytes = store::read_file(brief);
  if (bytes) {
    const std::string_view raw = text_of(bytes.value());
    out.text = unicode::lossy(raw);
    // Hashes the raw bytes, not the repaired text, so two files whose different invalid bytes
    // display alike still get different hashes.
    out.hash = store::hash(raw);
    out.owner = read_owner(brief);
    out.available = out.exists = true;
    out.editable = out.owner && out.owner->install_id == mine;
    return out;
  }
  const quorvella_base::IoError* io = bytes.error().io();
  // Only ENOENT inside an existing folder means a free place to write. A missing folder, or
  // another error such as EACCES, leaves both flags false.
  out.available = out.editable = folder && io != nullptr && io->os_code == ENOENT;
  return out;
}

Result<ContextFile> read_for(const db::Conn& c, std::string_view project_id, const fs::path& brief) {
  BOOST_OUTCOME_TRY(auto file, read(c, brief));
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  if (role) {
    file.owner.reset();
    file.editable = file.available && *role != "viewer";
  }
  return file;
}

Result<bool> has_development(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto role, sharing::role(*c.read(), project_id));
  // With a role the file isn't looked at, so the answer doesn't depend on its folder being
  // available.
  if (role) return *role != "viewer";
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(c, project_id));
  BOOST_OUTCOME_TRY(auto file, read_for(c, project_id, film.context_path));
  return file.available && file.editable;
}

// Overwrites an owner file already there, so callers must first decide that claiming is allowed.
Result<void> claim(const db::Conn& c, const fs::path& brief) {
  BOOST_OUTCOME_TRY(auto id, install_id(c));
  BOOST_OUTCOME_TRY(auto name, display_name(c));
  const std::string text = owner_text(Owner{std::move(id), std::move(name), db::now()});
  return store::write_atomic(owner_path(brief), bytes_of(text));
}

Result<ContextFile> create(const db::Conn& c, const fs::path& brief, std::string_view text) {
  std::error_code ec;
  if (fs::exists(fs::status(brief, ec))) return Error::rejected("A context file already exists there. Attach it instead.");
  // The Brief goes first, so a failed write leaves no new claim behind.
  BOOST_OUTCOME_TRY(store::write_atomic(brief, bytes_of(text)));
  BOOST_OUTCOME_TRY(claim(c, brief));
  return read(c, brief);
}

Result<ContextFile> take_ownership(const db::Conn& c, const fs::path& brief) {
  if (read_owner(brief)) return Error::rejected("This context file already has an owner");
  std::error_code ec;
  if (!fs::exists(fs::status(brief, ec))) return Error::not_found("context file");
  BOOST_OUTCOME_TRY(claim(c, brief));
  return read(c, brief);
}

Result<void> write_checked(const db::Conn& c, const fs::path& brief, std::string_view text,
                           const std::optional<std::string>& expected, bool owner_rule) {
  BOOST_OUTCOME_TRY(auto file, read(c, brief));
  // Must come before the hash comparison: an unreadable file has no hash either, and an `expected`
  // of none would take it for a missing one.
  if (!file.available) return Error::rejected("The context file location is unavailable (drive not mounted?)");
  if (owner_rule && file.exists && !file.editable) return Error::rejected("Only the context owner can edit this file");
  // Two empty optionals are equal, so none matches a missing file. If the caller saw H1 and the
  // file now has H2 or is gone, nothing is written.
  if (expected != file.hash)
    return Error::rejected("The context file changed since you opened it. Reloaded; your text is kept on the side.");
  BOOST_OUTCOME_TRY(store::write_atomic(brief, bytes_of(text)));
  // `file` holds the state before the write, so `exists` still tells whether this was the first
  // one.
  if (owner_rule && !file.exists) return claim(c, brief);
  return success();
}

}  // namespace quorvella_core::context

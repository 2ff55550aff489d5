/*
 * Keeps "accounts.json", the record of which data folder each address uses, and decides which
 * folder a sign-in gets and which one the program opens. `load` turns a missing or unreadable file
 * into an empty registry; `place` and `device_id` change only the object in memory, so their
 * results last only if `save` follows. `folders` is keyed by lower-cased address: `place` lowers
 * it itself, but `open_folder` uses `active` and `last` as they stand, so they must be stored
 * lower-cased. A folder name is relative to the root: "accounts/" and an id, or empty for the root
 * itself, and `paths` turns it into directories.
 */
#include "core/account/folders/registry.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/common/ids.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::account::folders {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;

namespace {

constexpr std::string_view file_name = "accounts.json";

json::value text_or_null(const std::optional<std::string>& s) {
  return s ? json::value(boost::json::string_view(*s)) : json::value(nullptr);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::write_string(out, *s);
  } else {
    out += "null";
  }
}

// `{}` when there are none, else one member a line at `level` + 1: `member(out, i, level + 1)`
// writes the i-th name and value.
template <class Member>
void write_object(std::string& out, int level, std::size_t count, Member member) {
  if (count == 0) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",\n";
    indent(out, level + 1);
    member(out, i, level + 1);
  }
  out += '\n';
  indent(out, level);
  out += '}';
}

void write_name(std::string& out, std::string_view name) {
  json::write_string(out, name);
  out += ": ";
}

template <class V, class Write>
void write_map(std::string& out, const std::map<std::string, V>& m, int level, Write write_value) {
  // `write_object` hands over an index, which a map can't use, so this iterator walks beside it.
  // That works because the callback runs exactly once for each member, in order. The map's sorted
  // keys make equal registries give equal text.
  auto at = m.begin();
  write_object(out, level, m.size(), [&](std::string& o, std::size_t, int inner) {
    write_name(o, at->first);
    write_value(o, at->second, inner);
    ++at;
  });
}

void write_profile(std::string& out, const Profile& p, int level) {
  // Absent values are written as null and not left out, so a profile has the same five members
  // whatever is known of the person.
  const std::pair<std::string_view, std::optional<std::string>> members[] = {
      {"user_id", p.user_id}, {"email", p.email}, {"name", p.name}, {"picture_url", p.picture_url},
      {"sign_in", p.sign_in}};
  write_object(out, level, std::size(members), [&](std::string& o, std::size_t i, int) {
    write_name(o, members[i].first);
    write_text(o, members[i].second);
  });
}

// Sixteen bytes make 32 hex digits; cutting at 8, 12, 16 and 20 gives the usual 8-4-4-4-12 groups
// of a UUID.
std::string hyphenated(const std::array<std::uint8_t, 16>& uuid) {
  const std::string hex = quorvella_base::to_hex(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string lower(std::string_view email) { return quorvella_base::unicode::to_lower(email); }

}  // namespace

// Has the same members in the same order as `write_profile`; a new one must be added to both and
// to `Decode<Profile>`.
json::value to_json(const Profile& p) {
  json::object o;
  o.emplace("user_id", boost::json::string_view(p.user_id));
  o.emplace("email", boost::json::string_view(p.email));
  o.emplace("name", text_or_null(p.name));
  o.emplace("picture_url", text_or_null(p.picture_url));
  o.emplace("sign_in", text_or_null(p.sign_in));
  return o;
}

// The layout is written by hand, so the member names must match those `Decode<Registry>` reads.
// The maps start at level 1 because they sit one step inside the outer object, which puts their
// closing braces in line with their names.
std::string registry_text(const Registry& r) {
  std::string out = "{\n  \"device_id\": ";
  write_text(out, r.device);
  auto text_value = [](std::string& o, const std::string& v, int) { json::write_string(o, v); };
  out += ",\n  \"active\": ";
  write_map(out, r.active, 1, text_value);
  out += ",\n  \"folders\": ";
  write_map(out, r.folders, 1, text_value);
  out += ",\n  \"last\": ";
  write_text(out, r.last);
  out += ",\n  \"profiles\": ";
  write_map(out, r.profiles, 1, write_profile);
  out += "\n}";
  return out;
}

Registry Registry::load(const fs::path& root) {
  auto bytes = store::read_file(root / file_name);
  // Any failed read counts as "no registry yet" and isn't logged, unlike text that doesn't parse
  // or decode. In all three cases the next `save` replaces what was there.
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    spdlog::warn("{} unreadable ({}): starting a new one", file_name, parsed.error().message);
    return {};
  }
  auto read = json::decode<Registry>(parsed.value());
  if (!read) {
    spdlog::warn("{} unreadable ({}): starting a new one", file_name, read.error().message);
    return {};
  }
  return std::move(read).value();
}

Result<void> Registry::save(const fs::path& root) const {
  const std::string text = registry_text(*this);
  return store::write_atomic(root / file_name, std::as_bytes(std::span(text.data(), text.size())));
}

// Gives the folder the program must move to, or none when it can stay. Say the root (current "")
// is owned by "local" and nobody has claimed it: the first account is recorded with "" and stays.
// A second account then finds "" claimed, is recorded with "accounts/" and its id, and gets that
// name back.
std::optional<std::string> Registry::place(std::string_view email, std::string_view user_id, std::string_view current,
                                           std::string_view current_owner) {
  const std::string key = lower(email);
  // An address already recorded keeps its folder; `current_owner` is looked at only for a new one.
  auto mine = folders.find(key);
  if (mine == folders.end()) {
    const bool claimed =
        std::any_of(folders.begin(), folders.end(), [&](const auto& kv) { return kv.second == current; });
    // A folder another account owns stays theirs, also when the registry has forgotten them.
    const bool owned = current_owner != "local" && current_owner != user_id;
    std::string folder = claimed || owned ? "accounts/" + folder_id(key) : std::string(current);
    mine = folders.emplace(key, std::move(folder)).first;
  }
  if (mine->second == current) return std::nullopt;
  return mine->second;
}

std::string Registry::open_folder(std::string_view env) const {
  const std::string* email = nullptr;
  // The environment's active account wins over `last`. If that account has no folder recorded, the
  // result is the root's empty name, without a second try with `last`.
  if (auto a = active.find(std::string(env)); a != active.end()) {
    email = &a->second;
  } else if (last) {
    email = &*last;
  }
  if (email == nullptr) return "";
  auto f = folders.find(*email);
  return f == folders.end() ? "" : f->second;
}

// Makes an id only when none is stored. Until the registry is saved the new id exists in this
// object alone, and a fresh load would make a different one.
std::string Registry::device_id() {
  if (!device) {
    static common::IdGenerator generator;
    device = hyphenated(generator.next_uuid());
  }
  return *device;
}

// Lowering first gives one address the same folder however it is typed. The 16 hex digits also
// pass the letters-and-digits test in `paths`, which a longer or shorter cut would too, but
// changing the length would give new entries different names.
std::string folder_id(std::string_view email) { return quorvella_base::blake3_hex(lower(email)).substr(0, 16); }

// A name that isn't "accounts/" and a plain id falls back to the root's own directories, without
// an error.
Paths paths(const fs::path& root, const fs::path& home, std::string_view name) {
  constexpr std::string_view prefix = "accounts/";
  if (name.starts_with(prefix) && name.size() > prefix.size()) {
    const std::string_view id = name.substr(prefix.size());
    // Allowing only ASCII letters and digits keeps separators and dots out, so a name such as
    // "accounts/../x" from an edited file can't lead outside the accounts directory.
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (plain) return {root / "accounts" / id, home / "Quorvella" / "Accounts" / id / "Projects"};
  }
  return {root, home / "Quorvella" / "Projects"};
}

}  // namespace quorvella_core::account::folders

namespace quorvella_base::json {

using quorvella_core::account::folders::Profile;
using quorvella_core::account::folders::Registry;

Read<Profile> Decode<Profile>::read(const value& v) {
  if (!v.is_object()) return invalid_type(v, "a profile object");
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Profile", 4, 5));
  Profile p;
  BOOST_OUTCOME_TRY(p.user_id, f.required<std::string>("user_id"));
  BOOST_OUTCOME_TRY(p.email, f.required<std::string>("email"));
  BOOST_OUTCOME_TRY(p.name, f.optional<std::string>("name"));
  BOOST_OUTCOME_TRY(p.picture_url, f.optional<std::string>("picture_url"));
  BOOST_OUTCOME_TRY(p.sign_in, f.optional<std::string>("sign_in"));
  return p;
}

Read<Registry> Decode<Registry>::read(const value& v) {
  if (!v.is_object()) return invalid_type(v, "an object");
  using Texts = std::map<std::string, std::string>;
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Registry", 5));
  Registry r;
  BOOST_OUTCOME_TRY(r.device, f.optional<std::string>("device_id"));
  // A missing map reads as empty, so a file without it still loads.
  BOOST_OUTCOME_TRY(r.active, f.defaulted<Texts>("active", {}));
  BOOST_OUTCOME_TRY(r.folders, f.defaulted<Texts>("folders", {}));
  BOOST_OUTCOME_TRY(r.last, f.optional<std::string>("last"));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments; `Texts` avoids the same problem above.
  BOOST_OUTCOME_TRY(r.profiles, (f.defaulted<std::map<std::string, Profile>>("profiles", {})));
  return r;
}

}  // namespace quorvella_base::json

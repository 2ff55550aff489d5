#pragma once
// The Brief file of a film and its owner.
//
// A film outside any account keeps beside its Brief a small "context.owner.json" naming the
// install that owns it: only that install may write the Brief. A film in an account ignores the
// owner file; every member but a viewer may write. The file is only ever replaced whole, so a
// reader sees the old or the new content; the hash check of `write_checked` keeps a writer from
// overwriting a change it never saw.
//
// None of these takes a lock; they do blocking file and database work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::context {

// The content of "context.owner.json".
struct Owner {
  std::string install_id;
  std::string display_name;
  std::string created_at;

  bool operator==(const Owner&) const = default;
};

// The Brief as read for a caller.
struct ContextFile {
  // The path as passed in, as UTF-8 with invalid bytes replaced.
  std::string path;
  // The file was read, or it is missing and its folder exists.
  bool available = false;
  bool exists = false;
  // The bytes as UTF-8 with invalid sequences replaced by U+FFFD; empty when not read.
  std::string text;
  // The content hash of the raw bytes; none when not read.
  std::optional<std::string> hash;
  // None for a caller of a film in an account (`read_for`).
  std::optional<Owner> owner;
  bool editable = false;
};

// Keys "install_id", "display_name", "created_at".
boost::json::value to_json(const Owner& o);
// Keys "path", "available", "exists", "text", "hash", "owner", "editable"; absent values null.
boost::json::value to_json(const ContextFile& f);

// "context.owner.json" in the Brief file's folder.
std::filesystem::path owner_path(const std::filesystem::path& brief);
// The owner file's bytes: the pretty form, two-space indent, no newline after the brace.
std::string owner_text(const Owner& o);

// This install's id, made and stored in the setting "install_id" on first use. Two first calls
// at once answer the same id.
Result<std::string> install_id(const db::Conn& c);
// The person's "display_name" as stored (untrimmed); when missing or blank, the USER
// environment variable, else "Operator".
Result<std::string> display_name(const db::Conn& c);
// The signed-in account's user id; none when nobody is signed in.
Result<std::optional<std::string>> me(const db::Conn& c);

// None when the owner file is missing, unreadable or lacks one of its three texts.
std::optional<Owner> read_owner(const std::filesystem::path& brief);

// The file, its owner and whether this install may write it by the owner rule. A file that
// can't be read is reported by `available` and `exists`, never as an error.
Result<ContextFile> read(const db::Conn& c, const std::filesystem::path& brief);
// `read`, then the caller's rights by the film's sharing role: with a role the owner is left
// out and only a viewer may not write.
Result<ContextFile> read_for(const db::Conn& c, std::string_view project_id, const std::filesystem::path& brief);
// Whether the caller may change the film's Brief: any role but "viewer"; without a role, the
// install owning the Brief (or anyone while an existing folder holds no Brief).
Result<bool> has_development(const db::Conn& c, std::string_view project_id);

// Writes the owner file naming this install.
Result<void> claim(const db::Conn& c, const std::filesystem::path& brief);
// A new Brief with the text, claimed; refused when anything stands at the path.
Result<ContextFile> create(const db::Conn& c, const std::filesystem::path& brief, std::string_view text);
// Claims a Brief that has no owner.
Result<ContextFile> take_ownership(const db::Conn& c, const std::filesystem::path& brief);
// Replaces the file with `text` when it is still the content of `expected` (none: no file).
// `owner_rule` is for films without a sharing role: only the owner writes, and the first write
// into an empty location claims it.
Result<void> write_checked(const db::Conn& c, const std::filesystem::path& brief, std::string_view text,
                           const std::optional<std::string>& expected, bool owner_rule);

}  // namespace quorvella_core::context

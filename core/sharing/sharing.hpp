#pragma once
// What the film repositories need of sharing: where a person's photo is kept on this computer,
// and the owner of a film someone else shared with this person.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::sharing {

// "people/{id}.img" beside the database file, for an account id of 36 hexadecimal digits and
// hyphens; none for any other id or a database without a file. The file may not exist.
std::optional<std::filesystem::path> photo_in(const db::Connection& c, std::string_view user_id);
// The folder of those files; none for a database without a file.
std::optional<std::filesystem::path> people_folder(const db::Connection& c);
// `photo_in` within that folder, read once for a whole list.
std::optional<std::filesystem::path> photo_in(const std::filesystem::path& folder, std::string_view user_id);
// The name of that file within the folder, likewise none for anything but an account id.
std::optional<std::string> photo_name(std::string_view user_id);

// The address the window loads a person's photo from.
std::string photo_url(std::string_view user_id);
// That address when a file is at `photo_in`; none otherwise.
std::optional<std::string> photo_here(const db::Connection& c, std::string_view user_id);

// The text members of a share's owner record (`owner_json`); none when it isn't a JSON object.
struct OwnerRecord {
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
};
std::optional<OwnerRecord> owner_record(std::string_view text);

// The owner of a shared film, as the window shows them. `email` and `name` are copied from the
// share's record (none when it has none); `photo_url` is set only when the photo is here.
struct Owner {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> photo_url;
};

// Keys "email", "name", "photo_url", in that order; none written as null.
boost::json::value to_json(const Owner& o);

// The owner of a film shared with this person (an account film whose role is 'admin', 'editor'
// or 'viewer' and whose share has not ended); none otherwise, also when the share's record is
// missing or isn't JSON.
Result<std::optional<Owner>> owner(const db::Connection& c, std::string_view project_id);

// This person's role in the film: none for a film only on this computer (or no film), "owner"
// for an account film without a stored role, else the stored role.
Result<std::optional<std::string>> role(const db::Connection& c, std::string_view project_id);
// Whether this person's role in the film is exactly "viewer".
Result<bool> viewer(const db::Connection& c, std::string_view project_id);

}  // namespace quorvella_core::sharing

#pragma once
// "accounts.json" in the top data folder: this computer's device id, the account signed in to
// each cloud environment, each account's data folder, the account that signed in last, and each
// account's profile. A plain value: every use loads the file, changes it and saves it whole.
//
// A folder name is relative to the top data folder: the empty name is the top folder itself
// (the signed-out person's, adopted by the first account), "accounts/{folder_id}" an account's own.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::account::folders {

struct Profile {
  std::string user_id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture_url;
  // How the person signed in, "google" or "password"; none in profiles kept before it was recorded.
  std::optional<std::string> sign_in;

  bool operator==(const Profile&) const = default;
};
// "user_id", "email", "name", "picture_url", "sign_in" in that order, null for an absent one: written with
// `json::write` it is the compact form the keyring entry holds.
boost::json::value to_json(const Profile& p);

struct Registry {
  std::optional<std::string> device;           // the file's "device_id"
  std::map<std::string, std::string> active;   // environment -> e-mail
  std::map<std::string, std::string> folders;  // lower-case e-mail -> folder name
  std::optional<std::string> last;             // e-mail
  std::map<std::string, Profile> profiles;     // e-mail -> profile

  bool operator==(const Registry&) const = default;

  // The registry in `root`; an empty one when there is no file or it can't be read, and after
  // the warning "accounts.json unreadable (…): starting a new one" when it doesn't parse.
  static Registry load(const std::filesystem::path& root);
  // Replaces the file whole (flushed, renamed, folder flushed), so a crash leaves the old file
  // or the new one; creates `root` when missing.
  Result<void> save(const std::filesystem::path& root) const;

  // Records the account's folder and answers it when the program must move there; none when it
  // stays in `current`. `current_owner` is the current folder's owner ("user_id", "local" when
  // absent): a folder another account owns is never adopted, whatever the registry remembers.
  std::optional<std::string> place(std::string_view email, std::string_view user_id, std::string_view current,
                                   std::string_view current_owner);
  // The folder of the account active in `env` (else of `last`); the empty name when none is known.
  std::string open_folder(std::string_view env) const;
  // This computer's id, a hyphenated lower-case UUID version 7 made on first use (not saved here).
  std::string device_id();
};

// The file's text: the five members in order, two spaces a level, no final line break.
std::string registry_text(const Registry& r);

// 16 lower-case hex digits of the BLAKE3 hash of the lower-cased address.
std::string folder_id(std::string_view email);

struct Paths {
  std::filesystem::path data;   // holds the database
  std::filesystem::path films;  // holds the films' folders
};
// "accounts/{letters and digits}" is root/accounts/{id} with home/Quorvella/Accounts/{id}/Projects;
// any other name is root itself with home/Quorvella/Projects.
Paths paths(const std::filesystem::path& root, const std::filesystem::path& home, std::string_view name);

}  // namespace quorvella_core::account::folders

namespace quorvella_base::json {
template <>
struct Decode<quorvella_core::account::folders::Profile> {
  static Read<quorvella_core::account::folders::Profile> read(const boost::json::value& v);
};
template <>
struct Decode<quorvella_core::account::folders::Registry> {
  static Read<quorvella_core::account::folders::Registry> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json

#pragma once
// The cloud settings: where the API server and the sign-in page are, which client the sign-in
// presents, the version told to the server, and the names of a sign-in's keyring entries.
// Made once at start and never changed while the program runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvella_core::account {

// What the build put into the program (the cache variables of the top CMakeLists.txt).
struct BuiltIn {
  std::string base;
  std::string authorize;
  std::string client_id;
  std::optional<std::filesystem::path> ca_file;
};
BuiltIn built_in();
// The production server's address: the only one whose sign-ins have older keyring names.
std::string_view production_base();

struct CloudConfig {
  std::string base;  // "https://host[:port]", no trailing "/"; paths are appended to it
  std::string env;   // part of every keyring name and the registry's `active` key
  std::string authorize;
  std::string client_id;
  std::string app_version;
  std::optional<std::string> privacy;
  std::optional<std::string> terms;
  std::chrono::seconds sign_in_wait{300};
  std::chrono::seconds tick{10};
  // A CA file trusted beside the system's for the server (a local server's); none: the system's alone.
  std::optional<std::filesystem::path> ca_file;

  // The built-in settings, and the privacy and terms addresses of QUORVELLA_PRIVACY_URL and
  // QUORVELLA_TERMS_URL when they are UTF-8 and begin "https://". Never fails, logs nothing.
  static CloudConfig from_env(std::string_view app_version, const BuiltIn& built = built_in());

  // The host of `base`, with ":port" when the port isn't the scheme's own; "unknown" when
  // `base` doesn't parse or names no host.
  std::string host() const;
  // "session:{env}:{host}:{email}" and "revoke:{env}:{host}:{email}", the address lower-cased.
  std::string session_key(std::string_view email) const;
  std::string revoke_key(std::string_view email) const;
  // The entries' older names ("session:staging:{email}", "revoke:staging:{email}"), for the
  // production server in "staging" only.
  std::optional<std::pair<std::string, std::string>> legacy_keys(std::string_view email) const;
};

}  // namespace quorvella_core::account

#pragma once
// The composition root: every engine of the core, made once on start and wired together.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/startup/media_job.hpp"
#include "app/state/trash.hpp"
#include "base/errors.hpp"
#include "core/account/account.hpp"
#include "core/account/cloud.hpp"
#include "core/account/session_token.hpp"
#include "core/api/core.hpp"
#include "core/film/film.hpp"
#include "core/sync/net/http.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_app::state {

// The data folder (holds "quorvella.db", "backups", "agent") and the films folder this run
// opens on, and the registry's name of that folder, which a sign-in is placed against.
struct Folders {
  std::filesystem::path data;
  std::filesystem::path films;
  std::string name;
  std::filesystem::path root;  // the top data folder: "accounts.json" and "photos"
};
// The folder the account registry in `app_data` chooses for the cloud environment `env`: the
// active account's, else the last one's, else `app_data` itself with home + "Quorvella/Projects".
Folders folders(const std::filesystem::path& app_data, const std::filesystem::path& home, std::string_view env);

struct Built {
  quorvella_core::api::Core core;
  std::shared_ptr<quorvella_core::film::Film> film;  // the film tools' surface, attached to `core`
  // The cloud side: the API transport and its token source, bound to the account once
  // `start_account` has made it, and the account's photo for the media scheme.
  std::shared_ptr<quorvella_core::sync::net::Http> transport;
  std::shared_ptr<quorvella_core::account::SessionToken> token;
  std::shared_ptr<quorvella_core::account::Account> account;
  std::shared_ptr<AccountPhoto> photo;
};

// Builds every engine in order on `rt` under the origin "system", blocking the caller until
// it is done; a failing step ends it with the sentence the person sees, and what was built is
// dropped. `trash` takes the swept films' folders; `cloud` names the server and the keyring's
// entries (the program passes `CloudConfig::from_env(version)`).
quorvella_base::Outcome<Built, std::string> init(quorvella_core::runtime::Runtime& rt, const Folders& folders,
                                                 TrashMove trash, quorvella_core::account::CloudConfig cloud);

// Once `init` has built every engine: makes the account on the data folder (the saved sign-in
// from the keyring), lets it adopt the folder, binds the token source to it and starts its task.
// A start that failed never makes one.
void start_account(quorvella_core::runtime::Runtime& rt, Built& built, const Folders& folders,
                   const quorvella_core::account::CloudConfig& cloud);

}  // namespace quorvella_app::state

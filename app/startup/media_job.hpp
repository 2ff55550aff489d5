#pragma once
// One request of the media scheme "quorvella" as the thread that answers it sees it, and the
// answers themselves: photos, picture sizes, film files and video ranges.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/scheme.hpp"
#include "core/blobs/media.hpp"
#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/variants/pool.hpp"

namespace quorvella_app {

// The four members of the shared core context the media scheme uses. The composition root
// registers it in the shell's state; while it is absent every media request gets 503.
struct MediaCore {
  quorvella_core::db::Db db;
  std::filesystem::path films;
  quorvella_core::variants::Pool pool;
  std::shared_ptr<quorvella_core::blobs::Media> media;  // none without the account's cloud storage
};

// The signed-in account's photo, registered by the account object; absent, "/account/photo" is 404.
class AccountPhoto {
 public:
  virtual ~AccountPhoto() = default;
  // The photo file when someone is signed in and it exists.
  virtual std::optional<std::filesystem::path> photo() const = 0;
};

// Owns all it needs; nothing in it points back into the request.
struct MediaJob {
  std::string path;
  std::optional<std::string> range;
  std::string origin;  // "*" when the request had none
  std::shared_ptr<const MediaCore> core;
  std::shared_ptr<const AccountPhoto> account;
  platform::Responder responder;
};

// Answers the job on the calling thread; blocks on files, the database and downloads.
void run(MediaJob& job);

// A status with an empty body, carrying only "Access-Control-Allow-Origin".
platform::SchemeResponse empty_answer(int status, std::string origin);

// The film file a media path names: percent-decoded once (UTF-8, invalid sequences replaced),
// an absolute path inside the films folder as it is, anything else with every leading "/"
// stripped and resolved under the films folder. A control character or a place outside the
// folder is refused (`Rejected`).
quorvella_core::Result<std::filesystem::path> film_file(const std::filesystem::path& films, std::string_view path);

// "/account/photo", or "/people/{user id}/photo".
bool is_photo(std::string_view path);

}  // namespace quorvella_app

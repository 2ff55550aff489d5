#pragma once
// The program's one cloud account: the cloud settings, the sign-in's state (phase, profile,
// tokens, reachability), the secret store the sign-in is kept in, an HTTP client of its own for
// the account service, the database of the folder the program runs on, and the callback through
// which the page hears that the account changed.
//
// Locks: the state's mutex is taken only for short reads and writes, never across a wait and
// never while `refresh_lock` is awaited; `refresh_lock` is held across one renewal, re-save or
// sign-out at a time. The secret store and the database are called synchronously: from
// coroutines only through the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/errors.hpp"
#include "base/json_fwd.hpp"
#include "core/account/cloud.hpp"
#include "core/account/flow.hpp"
#include "core/account/folders/registry.hpp"
#include "core/account/refresh_lock.hpp"
#include "core/account/secrets.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/locks/locked.hpp"
#include "gen/http/client.hpp"

namespace quorvella_core::runtime {
class Runtime;
class BlockingPool;
}  // namespace quorvella_core::runtime

namespace quorvella_core::account {

enum class Phase { signed_out, waiting, signed_in, ended };
std::string_view phase_text(Phase p);

struct State {
  Phase phase = Phase::signed_out;
  std::optional<folders::Profile> user;
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;  // memory only
  db::Instant refresh_at{};                 // read only while there is an access token
  std::optional<std::string> refused;
  bool online = false;
  bool unpersisted = false;
  std::chrono::seconds retry_delay{5};
  std::optional<db::Instant> next_try;
  std::uint64_t generation = 0;
  std::uint64_t photo_version = 0;
  // The browser sign-in that set "waiting" last, and the phase it falls back to: an ending
  // sign-in resets only its own "waiting", and a newer one falls back where the first would.
  std::uint64_t sign_in = 0;
  Phase fallback = Phase::signed_out;
};

// The keyring's session entry: {"refresh_token","profile"}, compact.
struct Stored {
  std::string refresh_token;
  folders::Profile profile;
};
std::string stored_text(const Stored& s);

struct UserView {
  std::string email;
  std::string name;
  std::string initial;
  std::optional<std::string> photo;
  std::optional<std::string> sign_in;
  bool operator==(const UserView&) const = default;
};

struct AccountView {
  Phase phase = Phase::signed_out;
  bool online = false;
  std::optional<std::string> refused;
  std::optional<UserView> user;
  bool privacy = false;
  bool terms = false;
  bool operator==(const AccountView&) const = default;
};
// "phase", "online", "refused", "user" ("email", "name", "initial", "photo", "sign_in"), "privacy", "terms".
boost::json::value to_json(const AccountView& v);

// An answer of the account service as it came: the status and its body read as JSON (null when
// it was empty, not JSON or cut short).
struct ServiceResponse {
  std::uint16_t status = 0;
  boost::json::value body;
};

// An answer sorted: 2xx `ok`; 429, 5xx or none `unavailable` (body dropped); else `refused`.
struct Call {
  enum class Kind { ok, refused, unavailable };
  Kind kind = Kind::unavailable;
  std::uint16_t status = 0;  // refused only
  boost::json::value body;   // ok and refused
};
Call sorted(const std::optional<ServiceResponse>& a);

// What a request for a token gets.
struct Renewal {
  enum class Kind { token, not_signed_in, ended, later };
  Kind kind = Kind::later;
  std::string token;  // token only
};

// The present wall-clock time plus ⌊expires_in × 4 / 5⌋ seconds; the last representable time
// when that lies past it.
db::Instant refresh_at(std::uint64_t expires_in);
// A service answer's "expires_in": a whole number of seconds of 0 or more, else 900.
std::uint64_t token_life(const boost::json::object& answer);
// The computer's host name, trimmed; "Computer" when there is none.
std::string device_name();
// "{NAME} {VERSION_ID}" of an os-release file, NAME alone without a version; "Linux" when it
// can't be read or names nothing.
std::string os_text(const std::filesystem::path& os_release = "/etc/os-release");

class Account : public std::enable_shared_from_this<Account> {
 public:
  using OnChange = std::function<void()>;

  // Reads the saved sign-in (keyring and "accounts.json"); synchronous. `rt` runs the account's
  // requests and its keyring calls, and outlives the account.
  static std::shared_ptr<Account> make(runtime::Runtime& rt, CloudConfig config, std::shared_ptr<const Secrets> secrets,
                                       std::filesystem::path root, std::string folder, std::optional<db::Db> db,
                                       OnChange on_change);

  // The one step through which the page may hear of a change: `on_change` runs when the view
  // differs afterwards.
  template <class F>
  void set(F&& change) {
    const AccountView before = view();
    {
      auto g = state_.locked();
      std::forward<F>(change)(*g);
    }
    if (view() != before) changed();
  }
  void changed() const;
  AccountView view();

  // Saves the sign-in to the keyring (three tries); false when all failed. Blocks.
  bool persist();
  // Ends the sign-in of `email`: the keyring entry goes, the profile stays. Blocks.
  void ended(std::string_view email);
  // Local changes not sent yet; 0 without a database or when counting fails. Blocks.
  std::int64_t unsaved() const;
  // The device id (made and saved the first time) and the device record. Blocks.
  std::pair<std::string, boost::json::object> device() const;
  // Makes the data folder the known profile's; refused, the sign-in ends here. Blocks.
  void adopt_folder();
  std::filesystem::path photo_file(std::string_view email) const;
  std::optional<std::filesystem::path> photo();

  // The account service.
  boost::asio::awaitable<std::optional<ServiceResponse>> post(std::string path, boost::json::value body,
                                                              std::optional<std::string> token);
  boost::asio::awaitable<Call> call(std::string path, boost::json::value body, std::optional<std::string> token);
  boost::asio::awaitable<bool> probe();

  // The access token to send now, renewed first when it is due.
  boost::asio::awaitable<Renewal> current_token();
  // What `current_token` answers without renewing, or the generation read when a renewal is due:
  // callers on a hot path skip a coroutine when the token is fresh.
  std::variant<Renewal, std::uint64_t> settled_token();
  // Trades the refresh token for a new pair, one at a time; `seen` is the generation the caller
  // read before deciding to renew.
  boost::asio::awaitable<Renewal> refresh(std::uint64_t seen);

  // One download of the current profile's picture.
  boost::asio::awaitable<void> fetch_photo();

  // Completes a sign-in from the service's 2xx answer (`method` "google" or "password", kept with
  // the profile): true when the program must start again on
  // the account's own folder, false when it is signed in here; else the sentence to show.
  boost::asio::awaitable<quorvella_base::Outcome<bool, std::string>> signed_in(boost::json::value answer,
                                                                               std::string_view method);

  // How a sign-in ends: the relaunch flag once signed in, none when it ended with nothing to
  // say (denied, cancelled, refused: the view shows it), or one sentence.
  using Ending = quorvella_base::Outcome<std::optional<bool>, std::string>;
  // Opens an address in the browser; it reports nothing.
  using Opener = std::function<void(const std::string&)>;
  // One whole browser sign-in; a second replaces the first.
  boost::asio::awaitable<Ending> sign_in(Opener open);
  // Ends the waiting browser sign-in, if any.
  void cancel();
  // Opens the waiting sign-in's page again, if any.
  void reopen(const Opener& open);
  boost::asio::awaitable<Ending> sign_in_password(std::string email, std::string password);

  // Signs out here at once, then tries to revoke the session at the service.
  boost::asio::awaitable<void> sign_out();
  // One pass over the revocations not yet answered.
  boost::asio::awaitable<void> send_pending_sign_outs();

  // The account task: a tick now, then one a period after each tick ends, for as long as the
  // account lives (it holds the account only during a tick).
  static boost::asio::awaitable<void> background(std::shared_ptr<Account> account);
  boost::asio::awaitable<void> tick(bool first);

  const CloudConfig& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& folder() const { return folder_; }
  locks::Locked<State>& state() { return state_; }
  AsyncMutex& refresh_lock() { return refresh_lock_; }

  runtime::BlockingPool& pool() const { return *pool_; }

  struct Parts;
  explicit Account(Parts parts);

 private:
  CloudConfig config_;
  std::filesystem::path root_;
  std::string folder_;
  std::shared_ptr<const Secrets> secrets_;
  quorvella_gen::http::Client http_;
  OnChange on_change_;
  std::optional<db::Db> db_;
  runtime::BlockingPool* pool_;
  locks::Locked<State> state_;
  AsyncMutex refresh_lock_;
  // The waiting browser sign-in and its number; its own mutex, never held with the state's.
  struct Slot {
    std::optional<Flow> flow;
    std::uint64_t serial = 0;
  };
  locks::Locked<Slot> slot_;
  std::atomic<std::uint64_t> sign_ins_{0};
  // Revocations the keyring wouldn't keep, by address: memory only, sent with the stored ones.
  locks::Locked<std::map<std::string, std::string>> unsent_;
};

}  // namespace quorvella_core::account

namespace quorvella_base::json {
template <>
struct Decode<quorvella_core::account::Stored> {
  static Read<quorvella_core::account::Stored> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json

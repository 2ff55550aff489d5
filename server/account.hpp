#pragma once
// The account service: "/v1/version", the session routes under "/v1/auth/" and each user's
// picture ("/pictures/{user}.png", a PNG of the initial on a colour). Sessions rotate their
// refresh token on every renewal; a rotated-out token sent again is a reuse, which ends the
// session. The session routes take only `x-app-version` (and a JSON body): the API's protocol
// headers or a bearer token are refused with 400.
//
// The users, the sessions and every refresh token given are kept in the store, each token as
// its BLAKE3 hash only, and each change is committed before it is answered: a restarted server
// (stopped or killed) renews the sessions it gave, still ends one whose rotated-out token comes
// back, and keeps an ended one ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "server/server.hpp"

namespace quorvella_server {

class Store;
class Tokens;

// Only `x-app-version`, and none of the API's protocol headers or a token: the session routes'
// rule.
bool auth_headers_ok(const Recorded& r);
// {"error": error} with the status.
Knob refusal(int status, std::string_view error);
// The text at `key`; none when it is absent or not a text.
const boost::json::string* text_of(const boost::json::object& o, std::string_view key);
// A JSON object body; none for anything else.
std::optional<boost::json::object> object_body(const Recorded& r);

// A user as the member and people routes show them.
struct Person {
  std::string id;
  std::string email;
  std::optional<std::string> name;
};

class Accounts {
 public:
  // The store the users and sessions are kept in; set before serving, and it outlives this.
  void attach(Store& store) { store_ = &store; }

  // None: not one of the service's paths.
  std::optional<Knob> answer(const Recorded& r, const Tokens& tokens, std::chrono::seconds life);

  void set_base(std::string base);
  // Called with the user after each new session, outside the lock. Set before serving.
  void on_session(std::function<void(const std::string&)> f) { on_session_ = std::move(f); }
  // A new session of `user` (kept with its address and name): its first refresh token and the
  // session's number; none when the store can't keep it.
  struct Given {
    std::string refresh_token;
    std::uint64_t session = 0;
  };
  std::optional<Given> session_for(std::string_view user, std::string_view email, std::optional<std::string> name);
  // Whether a session has ended: its access tokens end with it. One the store never held (a
  // server before sessions were kept) hasn't; one the store can't be asked about has.
  bool ended(std::uint64_t session) const;
  std::string picture_url(std::string_view user) const;
  // Sessions not ended.
  std::size_t live_sessions() const;

  // The users who have had a session: by id, by address (any ASCII case), all of them by id.
  std::optional<Person> person(std::string_view user) const;
  std::optional<Person> person_by_email(std::string_view email) const;
  std::vector<Person> people() const;

 private:
  Knob refreshed(const Recorded& r, const Tokens& tokens, std::chrono::seconds life);
  Knob signed_out(const Recorded& r);
  Knob picture(std::string_view user);

  mutable std::mutex mutex_;  // the base only: the store holds the rest under its own lock
  std::string base_;
  Store* store_ = nullptr;
  std::function<void(const std::string&)> on_session_;
};

// A PNG of `width` × `width` pixels: `letter` (A–Z, 0–9, else "?") in white on `rgb`.
std::string initial_png(char letter, std::uint32_t rgb, int width = 64);

}  // namespace quorvella_server

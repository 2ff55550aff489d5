#pragma once
// Signing in: POST "/v1/auth/password", the authorization page ("/authorize", served plain so the
// browser shows no certificate warning) and POST "/v1/auth/google", which trades the page's code
// for a session. Both sign-ins answer a new session of the account service (`Accounts`).
//
// Users sign in with an e-mail address and a password (kept as scrypt hashes, never as text). An
// address the server doesn't know becomes a user at its first sign-in when sign-up is on (a
// server run for a person; tests turn it on), else it is refused like a wrong password. With a
// folder the users are kept in "users.json" there, readable by the owner only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/server.hpp"

namespace quorvella_server {

class Accounts;
class Tokens;

class SignIns {
 public:
  struct Settings {
    std::optional<std::filesystem::path> users_file;  // none: in memory
    bool sign_up = false;
    std::string client_id;
    std::chrono::seconds life{3600};
  };
  // A kept users file that can't be read is a failure.
  static quorvella_base::Outcome<std::unique_ptr<SignIns>, std::string> open(Settings settings);

  // None: not one of these paths.
  std::optional<Knob> answer(const Recorded& r, Accounts& accounts, const Tokens& tokens);

  void allow_sign_up(bool on);
  // The length of the codes the page gives from now on (0: the usual 43 characters).
  void code_length(std::size_t n);
  // A user as a test makes one; false when the address is taken.
  bool add_user(const std::string& email, const std::string& password, std::optional<std::string> name = {});

 private:
  struct User {
    std::string id;
    std::string email;  // lower-case
    std::optional<std::string> name;
    std::string salt;  // base64url
    std::string hash;  // base64url of scrypt(password, salt)
  };
  struct Code {
    std::string challenge;
    std::string nonce;
    std::string redirect_uri;
    std::string user;
    std::chrono::steady_clock::time_point made;
  };
  enum class Check { ok, wrong, unknown };

  explicit SignIns(Settings s) : settings_(std::move(s)) {}

  Knob password(const Recorded& r, Accounts& accounts, const Tokens& tokens);
  Knob google(const Recorded& r, Accounts& accounts, const Tokens& tokens);
  Knob page(const Recorded& r);
  Knob page_posted(const Recorded& r);
  Knob session(const User& u, Accounts& accounts, const Tokens& tokens);
  // The user made and kept; none when the address is taken or the users file can't be written.
  std::optional<User> make_user(const std::string& email, const std::string& password,
                                std::optional<std::string> name);
  // The user of that pair: made when sign-up is on and the address is new. Takes the mutex.
  std::optional<User> user_for(const std::string& email, const std::string& password, bool& refused_new);
  quorvella_base::Outcome<void, std::string> save_locked() const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;  // by lower-case address
  std::map<std::string, Code> codes_;
  std::size_t code_length_ = 0;
};

}  // namespace quorvella_server

#pragma once
// Access tokens signed with the server's own key (HMAC-SHA-256): "qv1.{payload}.{mac}", both
// parts unpadded base64url, the payload {"u": user, "e": expiry in Unix seconds, "s"?: the
// session it was given in, so that it ends with the session}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "server/server.hpp"

namespace quorvella_server {

class Tokens {
 public:
  Tokens(quorvella_base::Secret key, Clock clock) : key_(std::move(key)), clock_(std::move(clock)) {}

  std::string mint(std::string_view user, std::chrono::seconds life, std::optional<std::uint64_t> session = {}) const;
  // The user (and session) of a token the key signed and the clock finds unexpired; none for
  // anything else.
  struct Holder {
    std::string user;
    std::optional<std::uint64_t> session;
  };
  std::optional<Holder> check(std::string_view token) const;

  // 32 random bytes as hexadecimal, for a new key.
  static std::string new_key();

 private:
  std::string mac(std::string_view text) const;
  quorvella_base::Secret key_;
  Clock clock_;
};

}  // namespace quorvella_server

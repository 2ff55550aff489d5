#pragma once
// The secret store the account object keeps its saved sign-in in. The shell gives the system's
// keyring; tests give a map.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace quorvella_core::account {

class Secrets {
 public:
  virtual ~Secrets() = default;
  // The stored text, none when there is no such secret, or the store's error text.
  virtual quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view name) const = 0;
  // Replaces any earlier value.
  virtual quorvella_base::Outcome<void, std::string> set(std::string_view name, std::string_view value) const = 0;
  // A secret that isn't there counts as deleted.
  virtual quorvella_base::Outcome<void, std::string> remove(std::string_view name) const = 0;
};

}  // namespace quorvella_core::account

#pragma once
// The server's tables in one SQLite file ("server.db" of its folder, or in memory): users, rows,
// blobs, claims and sessions. The schema grows by steps counted in `user_version`; a released step never
// changes. One connection behind a mutex: the server's writes are small.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

struct sqlite3;

namespace quorvella_server {

class Store {
 public:
  // None: in memory.
  static quorvella_base::Outcome<std::unique_ptr<Store>, std::string> open(
      const std::optional<std::filesystem::path>& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  quorvella_base::Outcome<void, std::string> add_user(std::string_view id);
  bool has_user(std::string_view id) const;

  // The routing service's: an account's own choice, and the studio's policy as JSON text.
  quorvella_base::Outcome<std::optional<std::string>, std::string> routing_choice(std::string_view user) const;
  quorvella_base::Outcome<void, std::string> set_routing_choice(std::string_view user, std::string_view choice);
  quorvella_base::Outcome<std::optional<std::string>, std::string> studio_policy() const;
  quorvella_base::Outcome<void, std::string> set_studio_policy(std::string_view policy);

  // A JSON document a part of the server keeps whole under its name (the film members).
  quorvella_base::Outcome<std::optional<std::string>, std::string> kept(std::string_view name) const;
  quorvella_base::Outcome<void, std::string> keep(std::string_view name, std::string_view value_json);

  // The generation service's presses, kept whole: added, or replaced by intent.
  struct Press {
    std::string intent;
    std::string user;
    std::string project;
    std::string body;
    std::string state;
    std::string results_json = "[]";
  };
  quorvella_base::Outcome<void, std::string> keep_press(const Press& press);
  quorvella_base::Outcome<std::vector<Press>, std::string> presses() const;

  // The connection itself, for a part with tables of its own (the sync relay): `f(sqlite3*)` runs
  // under the store's lock.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(db_);
  }

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  mutable std::mutex mutex_;
};

}  // namespace quorvella_server

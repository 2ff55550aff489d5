#pragma once
// Which film the window shows and which films are being forked, per database, for the whole
// process: a fork never starts on the film the window shows, and a window asking for a film
// that is being forked waits (up to a limit) for the fork to end and is given the film's new
// id. One mutex guards the record; only `opened` waits on its condition variable, which
// releases the mutex, and the database is written only after the mutex is let go.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::bring {

// The window now shows `project_id` (none: no film) of `db`; answers the id to show: the new id
// of a fork that was in progress and ended within `limit`, else the id asked for. A film that
// came in is marked seen.
Result<std::optional<std::string>> opened(const db::Db& db, const std::optional<std::string>& project_id,
                                          std::chrono::milliseconds limit = std::chrono::seconds(120));
// Whether the window shows exactly that film of `db`.
bool is_open(const db::Db& db, std::string_view project_id);
// How many `opened` calls of `db` wait for a fork to end now.
std::size_t waiting(const db::Db& db);

// One fork in progress, from a successful `begin` to its drop, which ends it and wakes the
// windows waiting for it.
class Forking {
 public:
  // None when the film is open in the window or already being forked.
  static std::optional<Forking> begin(const db::Db& db, std::string_view project_id);
  Forking(Forking&& o) noexcept;
  Forking& operator=(Forking&&) = delete;
  Forking(const Forking&) = delete;
  ~Forking();

  // The film now carries `new_id`; a waiting window is given it once the guard drops.
  void moved(std::string new_id);

 private:
  Forking(const void* db, std::string project_id) : db_(db), project_id_(std::move(project_id)) {}
  const void* db_;
  std::string project_id_;
  std::optional<std::string> new_id_;
  bool live_ = true;
};

// Whether the film came into the account without the file of that hash; false on any error.
bool came_without(const db::Connection& c, std::string_view project_id, std::string_view hash);

}  // namespace quorvella_core::bring

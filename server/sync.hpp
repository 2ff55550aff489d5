#pragma once
// The sync relay: what the program's cores push and pull so that any number of them keep the
// same films. Each film has a history (seq from 1), each person one of their per-person rows;
// a row keeps its value and its version (the seq that last wrote it). Kept in the store's
// SQLite, so a restarted server keeps histories and rows.
//
// POST /v1/mutate {"project", "mutation_id", "origin", "first_sent_at", "changes"}: one batch in
// one transaction, answered {"first_seq", "last_seq", "rejected": [{"index", "reason",
// "current"?, "merged_into"?}]} (the seqs only when a change was taken), or {"error"}:
// 400 "bad_batch", 404 "no_project", 403 "view_only" / "not_member", 413 "too_large",
// 409 "mutation_reused" / "stale_batch". A film is made by its first batch holding its projects
// insert, its sender the owner. Every taken batch rings "head" or "user". A new note or video
// note whose text mentions people of the film ("@[name](u:id)") makes each of them but its writer
// a "mention" notification in their own history, and rings "user" on their doorbells.
// GET /v1/pull?project=&since=&limit= {"changes", "more", "head_seq"} (410 below the oldest kept,
// 403 "not_member"); GET /v1/pull/user?since= {"projects", "workspaces", "can_create_workspace",
// "changes", "last_seq"}, or "snapshot": true with "tables" and "head_seq" below the oldest
// kept; GET /v1/snapshot?project= {"tables", "head_seq"}.
// POST /v1/projects/claim {"claim", "project"}: {"ours": true} for the first claim of an id no
// film has, and for that claim again (same account, same claim id), which reserves the id: only
// the claimer's batch makes the film then (403 "not_member" for anyone else's); {"ours": false}
// for any other; 400 "bad_claim".
//
// There is no device in the protocol: `mine` says the caller's account sent the batch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/errors.hpp"
#include "server/server.hpp"

namespace quorvella_server {

class Live;
class Members;
class Store;
class Workspaces;

class Relay {
 public:
  Relay(Members& members, Workspaces& workspaces, Live& live) : members_(members), workspaces_(workspaces), live_(live) {}

  // The store must outlive this.
  void attach(Store& store) { store_ = &store; }

  // None: not one of these paths.
  std::optional<Knob> answer(const std::string& user, const Recorded& r);

  // Rows the service itself writes into a film's history (the generation service's runs and
  // pictures), each laid over the stored row, in one transaction; the film's doorbells ring.
  // Nobody's batch: `mine` is false for everyone. Throws when the store fails.
  struct Row {
    std::string entity;
    std::string id;
    boost::json::object row;
  };
  void record(const std::string& project, const std::string& mutation_id, const std::vector<Row>& rows);

  // The stored rows of one table of a film.
  std::vector<boost::json::object> rows_of(const std::string& project, const std::string& entity) const;

  // Knobs. A change of (table, row id) refused with `reason` (empty: no longer).
  void refuse(const std::string& table, const std::string& row_id, const std::string& reason);
  // How old a batch's first sending may be.
  void window(std::chrono::seconds w);
  // Batches bigger than this are 413.
  void limit(std::size_t bytes);
  // The history of a film (or, with `user`, of that person) kept only above `floor`.
  void trim(const std::string& project, std::int64_t floor);
  void trim_user(const std::string& user, std::int64_t floor);
  // The next batches are applied and then answered with these in order (the last repeats); a
  // knob that holds keeps the answer back. Empty: the real answer again.
  void after_mutate(std::vector<Knob> knobs);
  // A film's newest seq (0: none).
  std::int64_t head(const std::string& project) const;

  // A person's films changed (one shared with them, their access to one changed or ended): their
  // account moves on a seq with no change of its own and their doorbells hear "user" with it, so
  // that their program, behind, pulls the account and meets its films as they are now.
  void films_changed(const std::string& user);

 private:
  Knob mutate(const std::string& user, const std::string& body);
  Knob pull(const std::string& user, const Recorded& r);
  Knob pull_user(const std::string& user, const Recorded& r);
  Knob snapshot(const std::string& user, const Recorded& r);
  Knob claim(const std::string& user, const std::string& body);

  Members& members_;
  Workspaces& workspaces_;
  Live& live_;
  Store* store_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> refusals_;
  std::chrono::seconds window_{std::chrono::hours(24 * 30)};
  std::size_t limit_ = 8u << 20;
  std::vector<Knob> after_;
  std::size_t after_served_ = 0;
};

}  // namespace quorvella_server

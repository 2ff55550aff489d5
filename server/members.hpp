#pragma once
// The members of each film and the people routes. A film has one owner and members with a role
// ("admin", "editor", "viewer"); an address the server doesn't know yet waits as an invitation
// and becomes a member at that address's first sign-in. Every change rings "people" on the
// doorbells of the film's people (the removed one included) and closes a removed member's room
// sockets with 4004; the person whose films it changed (added, removed, their access changed) is
// told to the sync relay, which moves their account on. The rooms of a known film admit its
// people only.
//
// GET /v1/projects/{id}/members, POST .../members {"email", "role"}, .../members/remove
// {"email"}, .../members/role {"email", "role"}: the members answer {"members": [member],
// "you": {"role"}, "workspace"?: {"name", "faces": [person], "count"}}, a member being a person
// with its "state" ("member" or "invited"; an invitation also has "invited": true). GET /v1/projects/{id}/people {"people": [person]};
// GET /v1/people?q= by address or name among the people the asker shares a film or a workspace
// with (the asker too), and by the whole address among everyone. A person is {"user_id", "email",
// "name", "photo_url", "you", "role"}. Refusals are {"error"} with "why", "workspace", "you",
// "name" and "role" where they tell more. Kept whole in the store.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/errors.hpp"
#include "server/server.hpp"

namespace quorvella_server {

class Accounts;
class Live;
class Store;

// Shared with the workspace routes: ASCII lower case, without white space at either end, an
// address that looks like one, a role that may be given, and a person as the routes show them.
std::string member_lower(std::string_view s);
std::string member_trim(std::string_view s);
bool address_like(std::string_view a);
bool granted(std::string_view role);
boost::json::object person_record(const Accounts& accounts, const std::string& user, const std::string& who,
                                  std::optional<std::string> role);

class Members {
 public:
  Members(Accounts& accounts, Live& live) : accounts_(accounts), live_(live) {}

  // Reads what the store kept; the store must outlive this.
  quorvella_base::Outcome<void, std::string> attach(Store& store);

  // None: not one of these paths.
  std::optional<Knob> answer(const std::string& user, const Recorded& r);

  // The people who share a workspace with a user, for the search (asked outside the lock).
  void on_peers(std::function<std::vector<std::string>(const std::string& user)> peers) { peers_ = std::move(peers); }
  // Told of each person whose films a change moved, once the change is kept.
  void on_films_changed(std::function<void(const std::string& user)> told) { films_changed_ = std::move(told); }

  // A film made by its owner, until films arrive by the sync routes.
  void add_film(const std::string& project, const std::string& owner, std::optional<Workspace> workspace);
  // A member of a known film, as an invitation taken up makes one.
  void add_member(const std::string& project, const std::string& user, const std::string& role);
  // The film made by its first batch, unless one has that id already: of two first batches
  // racing, one makes it and the other meets its owner. True when made now.
  bool make_film(const std::string& project, const std::string& owner);
  // Whether the user may open the film's room: its people, or anyone for a film not known here.
  bool admits(const std::string& user, const std::string& project);
  // For the sync routes: whether the film is known here; the user's role in it ("owner",
  // "admin", "editor", "viewer"; none: not one of its people); the user's films with their
  // role and owner, in the order they were made.
  bool has_film(const std::string& project);
  std::optional<std::string> role_of(const std::string& user, const std::string& project);
  struct Held {
    std::string project;
    std::string role;
    std::string owner;
  };
  std::vector<Held> films_of(const std::string& user);
  const Accounts& accounts() const { return accounts_; }

 private:
  struct Member {
    std::string user;
    std::string role;
  };
  struct Invite {
    std::string email;  // lower-case
    std::string role;
  };
  struct Film {
    std::string id;
    std::string owner;
    std::vector<Member> members;
    std::vector<Invite> invites;
    std::optional<Workspace> workspace;
  };

  Knob film_answer(const std::string& user, const Recorded& r, const std::string& id, std::string_view tail);
  Knob list(const Film& f, const std::string& who) const;
  Knob invite(Film& f, const std::string& who, const std::string& body);
  Knob remove(Film& f, const std::string& who, const std::string& body);
  Knob set_role(Film& f, const std::string& who, const std::string& body);
  Knob film_people(const Film& f, const std::string& who) const;
  Knob search(const std::string& who, const std::string& query) const;
  // Invitations whose address has signed in since become members.
  void take_up_locked();
  // Rings, keeps and answers the list after a change.
  Knob changed(const Film& f, const std::string& who, const std::vector<std::string>& also_ring);
  void keep_locked();
  Film* film_locked(const std::string& id);

  Accounts& accounts_;
  Live& live_;
  Store* store_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Film> films_;
  std::vector<std::string> moved_;  // whose films changed, told once the lock is let go
  std::function<void(const std::string&)> films_changed_;
  std::function<std::vector<std::string>(const std::string&)> peers_;
};

}  // namespace quorvella_server

#pragma once
// The workspaces (teams) and their members. Every user has one workspace of kind "drafts", made
// at their first sign-in and theirs alone; the others are of kind "team", made by anyone while
// creation is allowed, its maker with full access ("admin"). An address the server doesn't
// know yet waits as an invitation and becomes a member at that address's first sign-in. Every
// change rings "user" on the doorbells of the workspace's members (the removed one included).
//
// POST /v1/workspaces {"name"} → {"id", "name"}. GET /v1/workspaces/{id}/members, POST
// .../members {"email", "role"}, .../members/remove {"email"}, .../members/role {"email",
// "role"}: the members answer {"workspace": {"name"}, "you": {"role"}, "members": [member]}, a
// member as the film members show them (an invitation with "invited" true). Refusals are {"error"}: "bad_name", "not_allowed",
// "not_found" (no such workspace, or not one of the caller's), "drafts", "bad_role",
// "bad_email", "no_member", "already_member" (with "you", "role" and "name"),
// "already_invited", "last_full_access". Kept whole in the store.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "base/errors.hpp"
#include "server/server.hpp"

namespace quorvella_server {

class Accounts;
class Live;
class Store;

class Workspaces {
 public:
  Workspaces(Accounts& accounts, Live& live) : accounts_(accounts), live_(live) {}

  // Reads what the store kept; the store must outlive this.
  quorvella_base::Outcome<void, std::string> attach(Store& store);

  // None: not one of these paths.
  std::optional<Knob> answer(const std::string& user, const Recorded& r);

  // Makes the user's drafts workspace when they have none.
  void signed_in(const std::string& user);
  // The user's workspaces as the account pull lists them: {"id", "name", "role", "count",
  // "kind", "changed"}, in the order they were made.
  boost::json::array of(const std::string& user);
  // The people who share a workspace with the user (members, not invitations), the user too.
  std::vector<std::string> peers_of(const std::string& user);
  // Whether new workspaces may be made (yes at start).
  void allow_creation(bool on);
  bool creation_allowed() const;

 private:
  struct Member {
    std::string user;
    std::string role;
  };
  struct Invite {
    std::string email;  // lower-case
    std::string role;
  };
  struct Space {
    std::string id;
    std::string name;
    std::string kind;  // "drafts" or "team"
    std::vector<Member> members;
    std::vector<Invite> invites;
    std::int64_t changed = 0;
  };

  Knob create(const std::string& user, const std::string& body);
  Knob list(const Space& s, const std::string& who) const;
  Knob invite(Space& s, const std::string& who, const std::string& body);
  Knob remove(Space& s, const std::string& who, const std::string& body);
  Knob set_role(Space& s, const std::string& who, const std::string& body);
  // Marks, keeps, rings and answers the list after a change.
  Knob changed(Space& s, const std::string& who, const std::vector<std::string>& also_ring);
  void ring_locked(const Space& s, const std::vector<std::string>& also_ring);
  void drafts_locked(const std::string& user);
  void take_up_locked();
  void keep_locked();
  Space* space_locked(const std::string& id);

  Accounts& accounts_;
  Live& live_;
  Store* store_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Space> spaces_;
  std::int64_t seq_ = 0;  // the last change mark given
  bool creation_ = true;
};

}  // namespace quorvella_server

#pragma once
// The generation service's routing (see Server): one studio per server with its policy (which
// companies are on, models pinned to one, and a choice it may make for everyone), the routes it
// knows, and each account's own choice. Every answer is the routing document of the asking user:
// {"table": {"routes", "policy"}, "settings": {"mine", "studio", "ready"}}.
//
// GET /v1/routing answers it; POST /v1/routing/mine {"choice": "fal" | "magnific" | "best"}
// keeps the account's choice (403 while the studio chooses, 409 for a company that is off);
// POST /v1/routing/studio {"providers"?, "pins"?, "choice"?} changes the policy, for the studio's
// owners only (403 "not_owner" for anyone else): the accounts named with `set_owners`, else the
// first account this server met (kept). Refused with 409 and an "error" code: "not_ready", "not_on", "only_maker" (with "label"), "pick_another",
// "last_provider". The choices and the policy are kept in the server's store.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "base/errors.hpp"
#include "server/server.hpp"
#include "server/store.hpp"

namespace quorvella_server {

class Routing {
 public:
  // Reads the kept policy from the store, which must outlive this.
  quorvella_base::Outcome<void, std::string> attach(Store& store);

  // The answer of a signed-in user's request on the routing paths; none for any other path.
  std::optional<Knob> answer(const std::string& user, const std::string& method, const std::string& path,
                             const std::string& body);

  // The routes of the table, a JSON array as the service sends it; a company is ready when a
  // route names it (fal always is).
  void set_routes(std::string routes);

  // An account the server met (a session, a token it signed): the first becomes the studio's
  // owner. Owners named here take the first one's place; none: the first again.
  void met(const std::string& user);
  void set_owners(std::vector<std::string> owners);

  struct Policy {
    std::map<std::string, bool> providers{{"fal", true}, {"magnific", false}};
    std::map<std::string, std::string> pins;
    std::optional<std::string> choice;  // the studio's for everyone; none: each person's own
  };

 private:
  Knob document(const std::string& user);
  Knob mine(const std::string& user, const std::string& body);
  Knob studio(const std::string& user, const std::string& body);
  bool ready(const std::string& provider) const;
  bool owner_locked(const std::string& user) const;

  Store* store_ = nullptr;
  std::mutex mutex_;
  Policy policy_;
  boost::json::array routes_;
  std::optional<std::string> first_;
  std::vector<std::string> owners_;
};

}  // namespace quorvella_server

#include "app/commands/start.hpp"

#include <boost/json.hpp>

#include "app/state/keychain.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

json::value account_state() {
  return json::object{{"phase", "signed_out"}, {"online", false}, {"refused", nullptr},
                      {"user", nullptr},       {"privacy", false}, {"terms", false}};
}

json::value workspaces() {
  return json::object{{"on", false},
                      {"list", json::array{}},
                      {"current", nullptr},
                      {"shared", json::object{{"count", 0}, {"owner", nullptr}}},
                      {"can_create", false}};
}

json::value sync_status() { return json::object{{"state", "saved"}, {"pending", 0}, {"projects", json::array{}}}; }

json::value update_state() { return nullptr; }

json::value media_here() { return false; }

json::value bring_ask() { return json::object{{"count", 0}, {"ask", false}}; }

json::value bring_opened() { return nullptr; }

Answer bring_answer(bool yes) {
  if (yes) return outcome::failure(std::string(sign_in_first));
  return outcome::success(json::value(0));
}

Answer bring_one() { return outcome::failure(std::string(sign_in_first)); }

Answer bring_retry() { return outcome::failure(std::string(sign_in_first)); }

json::value keychain_status() { return state::KEYCHAIN_REFUSED.load() ? "refused" : "ok"; }

}  // namespace quorvella_app::commands

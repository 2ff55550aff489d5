/*
 * Decides which provider ("fal" or "magnific") serves the studio's models, and answers the routes
 * that show and change that. One studio policy, holding the switches, the pins and an optional
 * choice, sits in memory under mutex_ and is written to the store on each accepted change; each
 * user's own choice is read from the store when asked. attach has to run before any route is
 * answered, since the handlers use store_ without a check. Both POST routes end in document, so a
 * successful change answers with the same document as the GET.
 */
#include "server/routing.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"

namespace quorvella_server {

namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

bool is_provider(std::string_view p) { return p == "fal" || p == "magnific"; }
// "best" may be chosen but is not a provider, so it can't be pinned to or switched on and off.
bool is_choice(std::string_view c) { return is_provider(c) || c == "best"; }
// As the program's sentence names a company.
std::string label_of(std::string_view provider) { return provider == "magnific" ? "Magnific" : "fal"; }

Knob refused(int status, std::string_view code) {
  json::object o;
  o["error"] = code;
  return Knob::json(status, quorvella_base::json::write(o));
}

Knob bad_request() { return refused(400, "bad_request"); }

// Serves both the store and the answers, and policy_of reads the same shape back. No choice is
// written as null, which policy_of skips as not a string, so it comes back as none.
json::object policy_json(const Routing::Policy& p) {
  json::object providers;
  for (const auto& [id, on] : p.providers) providers[id] = on;
  json::object pins;
  for (const auto& [model, id] : p.pins) pins[model] = id;
  json::object o;
  o["providers"] = std::move(providers);
  o["pins"] = std::move(pins);
  o["choice"] = p.choice ? json::value(*p.choice) : json::value(nullptr);
  return o;
}

// The kept text; a policy that doesn't read is refused rather than replaced.
quorvella_base::Outcome<Routing::Policy, std::string> policy_of(std::string_view text) {
  // o points into v, so v has to live until the policy is filled.
  auto v = quorvella_base::json::parse_strict(text);
  const json::object* o = v ? v.value().if_object() : nullptr;
  if (o == nullptr) return outcome::failure(std::string("the studio's kept routing doesn't read"));
  Routing::Policy p;
  // Only text that isn't a JSON object fails. Inside it, entries of another shape are skipped:
  // {"providers": {"fal": true, "x": true}} sets "fal" alone, and a missing part leaves what a new
  // Policy starts with.
  if (const auto* providers = o->if_contains("providers"); providers && providers->is_object()) {
    for (const auto& kv : providers->get_object()) {
      if (is_provider(kv.key()) && kv.value().is_bool()) p.providers[std::string(kv.key())] = kv.value().get_bool();
    }
  }
  if (const auto* pins = o->if_contains("pins"); pins && pins->is_object()) {
    for (const auto& kv : pins->get_object()) {
      if (kv.value().is_string() && is_provider(kv.value().get_string())) {
        p.pins[std::string(kv.key())] = std::string(kv.value().get_string());
      }
    }
  }
  if (const auto* choice = o->if_contains("choice"); choice && choice->is_string() && is_choice(choice->get_string())) {
    p.choice = std::string(choice->get_string());
  }
  return p;
}

}  // namespace

// The store's key for the first user met, kept as a JSON string.
constexpr std::string_view kept_owner = "studio_owner";

// Nothing kept is no failure: first_ stays empty for met to fill, and policy_ stays as it was. A
// store error or text that doesn't read fails.
quorvella_base::Outcome<void, std::string> Routing::attach(Store& store) {
  store_ = &store;
  auto owner = store.kept(kept_owner);
  if (!owner) return outcome::failure(owner.error());
  if (owner.value()) {
    auto v = quorvella_base::json::parse_strict(*owner.value());
    if (!v || !v.value().is_string()) return outcome::failure(std::string("the studio's kept owner doesn't read"));
    first_ = std::string(v.value().get_string());
  }
  auto kept = store.studio_policy();
  if (!kept) return outcome::failure(kept.error());
  if (!kept.value()) return outcome::success();
  auto policy = policy_of(*kept.value());
  if (!policy) return outcome::failure(policy.error());
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy).value();
  return outcome::success();
}

void Routing::set_routes(std::string routes) {
  auto v = quorvella_base::json::parse_strict(routes);
  std::lock_guard lock(mutex_);
  // Text that isn't a JSON array leaves no routes, and then "fal" alone is ready.
  routes_ = v && v.value().is_array() ? v.value().get_array() : json::array();
}

// The first user met after attach becomes the owner, and later calls change nothing. If the write
// fails, that user still stays the owner in memory for this run.
void Routing::met(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (first_ || !store_) return;
  first_ = user;
  if (auto kept = store_->keep(kept_owner, quorvella_base::json::write(json::value(json::string(user)))); !kept)
    spdlog::warn("server: {}", kept.error());
}

void Routing::set_owners(std::vector<std::string> owners) {
  std::lock_guard lock(mutex_);
  owners_ = std::move(owners);
}

// A list from set_owners replaces the first user altogether rather than adding to it. With no list
// and nobody met yet, the empty first_ equals no user, so nobody is the owner. The caller holds
// mutex_.
bool Routing::owner_locked(const std::string& user) const {
  if (!owners_.empty()) return std::find(owners_.begin(), owners_.end(), user) != owners_.end();
  return first_ == user;
}

// "fal" needs no route; another provider needs at least one route naming it. Reads routes_, so the
// caller holds mutex_.
bool Routing::ready(const std::string& provider) const {
  if (provider == "fal") return true;
  for (const json::value& r : routes_) {
    const json::object* o = r.if_object();
    const json::value* p = o ? o->if_contains("provider") : nullptr;
    if (p && p->is_string() && p->get_string() == provider) return true;
  }
  return false;
}

// A known path with another method gives none too, not a refusal.
std::optional<Knob> Routing::answer(const std::string& user, const std::string& method, const std::string& path,
                                    const std::string& body) {
  if (method == "GET" && path == "/v1/routing") return document(user);
  if (method == "POST" && path == "/v1/routing/mine") return mine(user, body);
  if (method == "POST" && path == "/v1/routing/studio") return studio(user, body);
  return std::nullopt;
}

// Takes mutex_ itself, so callers let it go first.
Knob Routing::document(const std::string& user) {
  auto kept = store_->routing_choice(user);
  if (!kept) {
    spdlog::error("server: {}", kept.error());
    return refused(500, "internal");
  }
  const std::string mine = kept.value().value_or("best");
  std::lock_guard lock(mutex_);
  json::object table_policy = policy_json(policy_);
  // The table carries the choice in force, and the settings show where it came from. With no
  // studio choice and a user on "magnific", the table says "magnific" while settings.studio.choice
  // is null.
  table_policy["choice"] = policy_.choice.value_or(mine);
  json::object table;
  table["routes"] = routes_;
  table["policy"] = std::move(table_policy);
  json::array ready_now;
  for (const auto& [id, on] : policy_.providers) {
    if (ready(id)) ready_now.emplace_back(id);
  }
  json::object settings;
  settings["mine"] = mine;
  settings["studio"] = policy_json(policy_);
  settings["ready"] = std::move(ready_now);
  json::object doc;
  doc["table"] = std::move(table);
  doc["settings"] = std::move(settings);
  return Knob::json(200, quorvella_base::json::write(doc));
}

Knob Routing::mine(const std::string& user, const std::string& body) {
  auto v = quorvella_base::json::parse_strict(body);
  const json::object* o = v ? v.value().if_object() : nullptr;
  const json::value* choice = o ? o->if_contains("choice") : nullptr;
  // Exactly one key is accepted, so {"choice": "fal", "x": 1} is a bad request.
  if (choice == nullptr || !choice->is_string() || !is_choice(choice->get_string()) || o->size() != 1) {
    return bad_request();
  }
  const std::string wanted(choice->get_string());
  {
    std::lock_guard lock(mutex_);
    if (policy_.choice) return refused(403, "studio_chooses");
    // "best" passes whatever is switched on. A provider missing from the map reads as off.
    if (is_provider(wanted) && !policy_.providers[wanted]) return refused(409, "not_on");
  }
  if (auto kept = store_->set_routing_choice(user, wanted); !kept) {
    spdlog::error("server: {}", kept.error());
    return refused(500, "internal");
  }
  return document(user);
}

Knob Routing::studio(const std::string& user, const std::string& body) {
  auto v = quorvella_base::json::parse_strict(body);
  const json::object* patch = v ? v.value().if_object() : nullptr;
  if (patch == nullptr) return bad_request();
  std::unique_lock lock(mutex_);
  if (!owner_locked(user)) return refused(403, "not_owner");
  // The patch is applied to a copy, so a refusal at any point leaves the policy in force
  // untouched.
  Policy next = policy_;
  for (const auto& kv : *patch) {
    const json::value& x = kv.value();
    if (kv.key() == "providers" && x.is_object()) {
      for (const auto& p : x.get_object()) {
        if (!is_provider(p.key()) || !p.value().is_bool()) return bad_request();
        const std::string id(p.key());
        // Only switching on needs a route; switching off is judged after the whole patch is read.
        if (p.value().get_bool() && !ready(id)) return refused(409, "not_ready");
        next.providers[id] = p.value().get_bool();
      }
    } else if (kv.key() == "pins" && x.is_object()) {
      for (const auto& p : x.get_object()) {
        if (p.value().is_null()) {
          // null takes a pin away, and keys the patch doesn't name keep their value.
          next.pins.erase(std::string(p.key()));
        } else if (p.value().is_string() && is_provider(p.value().get_string())) {
          next.pins[std::string(p.key())] = std::string(p.value().get_string());
        } else {
          return bad_request();
        }
      }
    } else if (kv.key() == "choice" && (x.is_null() || (x.is_string() && is_choice(x.get_string())))) {
      next.choice = x.is_null() ? std::nullopt : std::optional(std::string(x.get_string()));
    } else {
      return bad_request();
    }
  }
  // The checks look at the finished copy, so the order of keys in the patch doesn't matter.
  // Switching "magnific" off while setting its last pin to null in the same patch passes.
  bool any_on = false;
  for (const auto& [id, on] : next.providers) {
    any_on = any_on || on;
    // Only a provider that was on and is now off goes further. These refusals come before
    // last_provider: switching off the only provider while a model is pinned to it answers
    // only_maker.
    if (on || !policy_.providers[id]) continue;
    // A company being switched off.
    for (const auto& [model, pinned] : next.pins) {
      if (pinned == id) {
        json::object o;
        o["error"] = "only_maker";
        o["label"] = label_of(id);
        return Knob::json(409, quorvella_base::json::write(o));
      }
    }
    if (next.choice == id) return refused(409, "pick_another");
  }
  if (!any_on) return refused(409, "last_provider");
  // Catches a new pin, or below a new choice, naming a provider that was already off, which the
  // loop above passes over.
  for (const auto& [model, pinned] : next.pins) {
    if (!next.providers[pinned]) return refused(409, "not_on");
  }
  if (next.choice && is_provider(*next.choice) && !next.providers[*next.choice]) return refused(409, "not_on");
  // Kept before it takes effect, so a failed write leaves the old policy in force. The lock is
  // held throughout, so a second patch starts from this one's result.
  if (auto kept = store_->set_studio_policy(quorvella_base::json::write(policy_json(next))); !kept) {
    spdlog::error("server: {}", kept.error());
    return refused(500, "internal");
  }
  policy_ = std::move(next);
  // document locks the same mutex.
  lock.unlock();
  return document(user);
}

}  // namespace quorvella_server

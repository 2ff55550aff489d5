#include "server/generations.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "server/blobs.hpp"

namespace quorvella_server {

namespace {

constexpr std::string_view root = "/v1/generations";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kind and intent of a request on the service's paths.
std::optional<std::pair<Server::Call, std::string>> read_path(const std::string& method, const std::string& path,
                                                              const std::string& body) {
  using Call = Server::Call;
  if (method == "POST" && path == root) {
    auto v = quorvella_base::json::parse_strict(body);
    if (!v || !v.value().is_object()) return std::pair{Call::press, std::string()};
    const auto* id = v.value().as_object().if_contains("intent_id");
    return std::pair{Call::press, id && id->is_string() ? std::string(id->get_string()) : std::string()};
  }
  std::string prefix = std::string(root) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = percent_decoded(std::string_view(path).substr(prefix.size()));
  auto tail = [&](std::string_view t) { return rest.size() > t.size() && rest.ends_with(t); };
  if (method == "POST" && tail("/cancel")) return std::pair{Call::cancel, rest.substr(0, rest.size() - 7)};
  if (method == "POST" && tail("/abandon")) return std::pair{Call::abandon, rest.substr(0, rest.size() - 8)};
  if (method == "GET") return std::pair{Call::ask, rest};
  return std::nullopt;
}

// The film a press names.
std::string film_of(const std::string& body) {
  auto v = quorvella_base::json::parse_strict(body);
  const auto* o = v ? v.value().if_object() : nullptr;
  const auto* id = o ? o->if_contains("project_id") : nullptr;
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1;
    int lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = hex_digit(text[i + 1]);
      lo = hex_digit(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<Knob> next_knob(const std::vector<Knob>& knobs, std::size_t& served) {
  if (knobs.empty()) return std::nullopt;
  Knob k = knobs[std::min(served, knobs.size() - 1)];
  ++served;
  return k;
}

std::optional<Knob> Generations::Script::next() { return next_knob(knobs, served); }

Knob Generations::route(const std::string& user, Call call, const std::string& intent) {
  bool has = known_.contains(intent);
  switch (call) {
    case Call::press: {
      if (intent.empty()) return Knob::json(400, R"({"error":"bad_request","message":"no intent"})");
      known_.insert(intent);
      boost::json::object o;
      o["intent_id"] = intent;
      return Knob::json(202, quorvella_base::json::write(o));
    }
    case Call::ask: {
      if (!has) return Knob::json(404, R"({"error":"not_found"})");
      auto done = results_.find(intent);
      if (done == results_.end()) return Knob::json(200, R"({"status":"running"})");
      boost::json::object o;
      o["status"] = "done";
      const std::string& film = films_.at(intent);
      boost::json::array results;
      for (const std::string& hash : done->second) {
        auto viewed = blobs_.view(user, film, hash + "|o");
        if (!viewed) return Knob::json(403, R"({"error":"not_member"})");
        boost::json::object r = std::move(*viewed);
        r["hash"] = hash;
        results.push_back(std::move(r));
      }
      o["results"] = std::move(results);
      return Knob::json(200, quorvella_base::json::write(o));
    }
    case Call::cancel: return has ? Knob::json(200, R"({"cancelled":true})") : Knob::json(404, R"({"error":"not_found"})");
    case Call::abandon: return Knob::json(200, has ? R"({"abandoned":false})" : R"({"abandoned":true})");
  }
  return Knob::json(404, R"({"error":"not_found"})");
}

std::optional<Knob> Generations::answer(const std::string& user, const std::string& method, const std::string& path,
                                        const std::string& body) {
  auto p = read_path(method, path, body);
  if (!p) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A press taken is known with the film it was pressed on, where its results go.
  auto taken = [&](const Knob& k) {
    if (p->first != Call::press || (k.status != 200 && k.status != 202)) return;
    known_.insert(p->second);
    if (std::string film = film_of(body); !p->second.empty() && !film.empty() && !films_.contains(p->second))
      films_[p->second] = std::move(film);
  };
  std::optional<Knob> k;
  if (auto it = scripts_.find(*p); it != scripts_.end()) k = it->second.next();
  if (!k) {
    if (auto it = all_.find(p->first); it != all_.end()) k = it->second.next();
  }
  if (!k) k = route(user, p->first, p->second);
  taken(*k);
  return k;
}

void Generations::script(Call call, const std::string& intent, std::vector<Knob> knobs) {
  std::lock_guard lock(mutex_);
  scripts_[{call, intent}] = Script{std::move(knobs), 0};
}

void Generations::script_all(Call call, std::vector<Knob> knobs) {
  std::lock_guard lock(mutex_);
  all_[call] = Script{std::move(knobs), 0};
}

std::optional<std::vector<std::string>> Generations::finish(const std::string& intent,
                                                            const std::vector<GenResult>& results) {
  std::string film;
  {
    std::lock_guard lock(mutex_);
    auto it = films_.find(intent);
    if (!known_.contains(intent) || it == films_.end()) return std::nullopt;
    film = it->second;
  }
  std::vector<std::string> hashes;
  for (const GenResult& r : results) {
    std::string blob = blobs_.put(r.bytes);
    blobs_.add_item(film, blob, "o", blob, r.mime);
    hashes.push_back(std::move(blob));
  }
  std::lock_guard lock(mutex_);
  auto& kept = results_[intent];
  kept.insert(kept.end(), hashes.begin(), hashes.end());
  return hashes;
}

void Generations::know(const std::string& intent) {
  std::lock_guard lock(mutex_);
  known_.insert(intent);
}

}  // namespace quorvella_server

#include "server/generations.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/json.hpp"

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

Knob Generations::route(Call call, const std::string& intent) {
  bool has = known_.contains(intent);
  switch (call) {
    case Call::press: {
      if (intent.empty()) return Knob::json(400, R"({"error":"bad_request","message":"no intent"})");
      known_.insert(intent);
      boost::json::object o;
      o["intent_id"] = intent;
      return Knob::json(202, quorvella_base::json::write(o));
    }
    case Call::ask: return has ? Knob::json(200, R"({"status":"running"})") : Knob::json(404, R"({"error":"not_found"})");
    case Call::cancel: return has ? Knob::json(200, R"({"cancelled":true})") : Knob::json(404, R"({"error":"not_found"})");
    case Call::abandon: return Knob::json(200, has ? R"({"abandoned":false})" : R"({"abandoned":true})");
  }
  return Knob::json(404, R"({"error":"not_found"})");
}

std::optional<Knob> Generations::answer(const std::string& method, const std::string& path, const std::string& body) {
  auto p = read_path(method, path, body);
  if (!p) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<Knob> k;
  if (auto it = scripts_.find(*p); it != scripts_.end()) k = it->second.next();
  if (!k) {
    if (auto it = all_.find(p->first); it != all_.end()) k = it->second.next();
  }
  if (!k) return route(p->first, p->second);
  // A scripted press that the service takes is known from then on.
  if (p->first == Call::press && (k->status == 200 || k->status == 202)) known_.insert(p->second);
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

void Generations::know(const std::string& intent) {
  std::lock_guard lock(mutex_);
  known_.insert(intent);
}

}  // namespace quorvella_server

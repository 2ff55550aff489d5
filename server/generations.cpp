/*
 * Answers the HTTP calls that press, ask after, cancel and abandon a generation, and makes the
 * pictures or clips on one worker thread. A request passes through `answer`, which tries scripted
 * replies first and then `route`; an accepted press is stored, queued and answered at once with
 * 202. The worker takes presses in order, and `make` turns each into runs, whose rows go out
 * through the relay and whose bytes go to the blobs. Requests and worker share their maps under
 * one mutex, and one condition variable wakes the worker, held jobs and callers of `state`.
 * `attach` starts the worker and queues again the presses that were still running; `stop` ends it.
 */
#include "server/generations.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "server/blobs.hpp"
#include "server/drawing.hpp"
#include "server/members.hpp"
#include "server/store.hpp"
#include "server/sync.hpp"

namespace quorvella_server {

namespace {

namespace json = boost::json;
namespace qjson = quorvella_base::json;

constexpr std::string_view root = "/v1/generations";
constexpr std::string_view failed_note = "Didn't work. Nothing was made; try again.";
constexpr std::string_view cancelled_note = "Cancelled. Nothing was charged.";
// More pictures than this in one request is a settings error the catalogue would have caught.
constexpr std::uint32_t most_pictures = 16;

// The digit's value in either case, or -1, which `percent_decoded` takes to mean that the text
// isn't an escape.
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
    auto v = qjson::parse_strict(body);
    // A body that can't be read is still a press, with an empty intent: a script may answer it,
    // and otherwise `route` replies 400.
    if (!v || !v.value().is_object()) return std::pair{Call::press, std::string()};
    const auto* id = v.value().as_object().if_contains("intent_id");
    return std::pair{Call::press, id && id->is_string() ? std::string(id->get_string()) : std::string()};
  }
  std::string prefix = std::string(root) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  // Decoded before the endings are looked for, so an intent with an escaped "#", as `job_intent`
  // makes them, comes out whole.
  std::string rest = percent_decoded(std::string_view(path).substr(prefix.size()));
  // The text must be longer than the ending, so a cancel or abandon read here has a non-empty
  // intent. The 7 and 8 cut off below are the lengths of "/cancel" and "/abandon".
  auto tail = [&](std::string_view t) { return rest.size() > t.size() && rest.ends_with(t); };
  if (method == "POST" && tail("/cancel")) return std::pair{Call::cancel, rest.substr(0, rest.size() - 7)};
  if (method == "POST" && tail("/abandon")) return std::pair{Call::abandon, rest.substr(0, rest.size() - 8)};
  if (method == "GET") return std::pair{Call::ask, rest};
  return std::nullopt;
}

// Text that isn't a JSON object gives an empty one, so the lookups that follow simply find
// nothing.
json::object parsed_object(const std::string& text) {
  auto v = qjson::parse_strict(text);
  if (v && v.value().is_object()) return v.value().as_object();
  return {};
}

// A value of another type counts as left out; callers can't tell the two apart.
std::optional<std::string> body_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

json::value text_or_null(const json::object& o, std::string_view key) {
  if (auto t = body_text(o, key)) return json::value(*t);
  return nullptr;
}

std::optional<double> number_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// The film a press names.
std::string film_of(const std::string& body) { return body_text(parsed_object(body), "project_id").value_or(""); }

Knob gen_refused(int status, std::string_view error, std::optional<std::string_view> message = std::nullopt) {
  json::object o{{"error", error}};
  if (message) o["message"] = *message;
  return Knob::json(status, qjson::write(o));
}

std::string stamp_now() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// What a press asks for, read from its body.
struct Ask {
  // The whole press is kept beside its settings, because the run rows need fields from outside
  // them, such as `scene_id` and `retry_of`.
  json::object body;
  json::object settings;
  std::string prompt;
  std::string model;
  std::uint32_t count = 1;
  bool video = false;
  // Stays 0 for pictures, as `sound` stays false.
  std::uint32_t seconds = 0;
  bool sound = false;
  Size size;
};

// None for a negative number, a fraction, or more than 32 bits can hold; 2.0 is none too, since it
// is parsed as a double.
std::optional<std::uint32_t> whole_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xffffffffLL) return static_cast<std::uint32_t>(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= 0xffffffffULL) return static_cast<std::uint32_t>(v->get_uint64());
  return std::nullopt;
}

// The press as the service reads it; the sentence of what is wrong with it otherwise.
quorvella_base::Outcome<Ask, std::string> read_ask(const std::string& text) {
  // Run twice for a press: `take` uses it to refuse a bad one, and `make` reads the stored body
  // again, possibly after a restart. It depends on the text alone, so both readings agree.
  auto v = qjson::parse_strict(text);
  if (!v || !v.value().is_object()) return std::string("the press isn't a JSON object");
  Ask a;
  a.body = v.value().as_object();
  const auto* s = a.body.if_contains("settings");
  if (s == nullptr || !s->is_object()) return std::string("the press carries no settings");
  a.settings = s->as_object();
  auto prompt = body_text(a.settings, "prompt");
  auto model = body_text(a.settings, "model_id");
  auto count = whole_number(a.settings.if_contains("count"));
  if (!prompt || !model || !count) return std::string("the settings need a prompt, a model and a count");
  if (!body_text(a.body, "project_id")) return std::string("the press names no film");
  const auto origin = body_text(a.body, "origin");
  // A missing origin compares unequal to both words, so it is refused as well.
  if (origin != "user" && origin != "assistant") return std::string("the press's origin is \"user\" or \"assistant\"");
  a.prompt = *prompt;
  a.model = *model;
  // A count of 0 is made as 1, which also keeps `jobs_of` from giving 0, by which `make` divides
  // the price.
  a.count = std::max<std::uint32_t>(*count, 1);
  if (const auto* video = a.settings.if_contains("video"); video && video->is_object()) {
    a.video = true;
    // Five seconds when the duration is left out or isn't a whole number.
    a.seconds = whole_number(video->as_object().if_contains("duration")).value_or(5);
    // Left out: no sound; anything but true or false isn't a setting.
    if (const auto* sound = video->as_object().if_contains("sound")) {
      if (!sound->is_bool()) return std::string("the video's sound is true or false");
      a.sound = sound->get_bool();
    }
  }
  if (!a.video && a.count > most_pictures) return fmt::format("at most {} pictures a press", most_pictures);
  const std::optional<std::string> resolution = body_text(a.settings, "resolution");
  a.size = size_of(body_text(a.settings, "aspect").value_or("auto"), resolution, a.video);
  return a;
}

// One job per video; one request makes all of a press's pictures.
std::uint32_t jobs_of(const Ask& a) { return a.video ? a.count : 1; }

// The first 8 hex digits are 32 bits, so the value just fits. It depends on run and index only: a
// press made again after a restart draws with the same seeds, while pictures 0 and 1 of one run
// get different ones.
std::uint32_t seed_of(const std::string& run, std::size_t idx) {
  const std::string h = quorvella_base::blake3_hex(fmt::format("seed:{}:{}", run, idx));
  return static_cast<std::uint32_t>(std::stoul(h.substr(0, 8), nullptr, 16));
}

// The kind is part of the hashed text as well as the prefix. The same run and index give the same
// id, so a job made again names the same rows.
std::string derived_id(std::string_view kind, const std::string& run, std::size_t idx) {
  return fmt::format("{}_{}", kind, quorvella_base::blake3_hex(fmt::format("{}:{}:{}", kind, run, idx)).substr(0, 32));
}

// The next number of a video in its scene, as the program numbers its own.
std::int64_t next_seq(const std::vector<json::object>& videos, const json::object& body) {
  // A video without `scene_id` counts as one whose scene is null, so those outside scenes share
  // one numbering. With 1 and 4 taken in the scene the next is 5: gaps aren't filled. An empty
  // scene starts at 1.
  const json::value scene = text_or_null(body, "scene_id");
  std::int64_t most = 0;
  for (const json::object& v : videos) {
    const auto* s = v.if_contains("scene_id");
    const auto* seq = v.if_contains("seq");
    if ((s ? *s : json::value(nullptr)) == scene && seq && seq->is_int64()) most = std::max(most, seq->get_int64());
  }
  return most + 1;
}

}  // namespace

// The first job keeps the press's own intent: for "abc" and three videos the jobs are "abc",
// "abc#1" and "abc#2". The run ids are hashed from these.
std::string job_intent(const std::string& intent, std::uint32_t n) {
  return n == 0 ? intent : fmt::format("{}#{}", intent, n);
}

std::string run_id(const std::string& job) {
  return "run_" + quorvella_base::blake3_hex("run:" + job).substr(0, 32);
}

std::string batch_id(const std::string& intent) { return "batch_" + quorvella_base::blake3_hex(intent).substr(0, 16); }

// Lenient: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" at the end and "%zz" are copied as they
// stand. A plus sign isn't turned into a space.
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
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<Knob> next_knob(const std::vector<Knob>& knobs, std::size_t& served) {
  if (knobs.empty()) return std::nullopt;
  // The last knob repeats: with two, the calls get the first, the second, the second and so on. An
  // empty list gives none, and the caller looks further.
  Knob k = knobs[std::min(served, knobs.size() - 1)];
  ++served;
  return k;
}

std::optional<Knob> Generations::Script::next() { return next_knob(knobs, served); }

// Called before requests are served and not again while the worker runs, since assigning over a
// joinable `std::thread` ends the program.
quorvella_base::Outcome<void, std::string> Generations::attach(Store& store) {
  auto kept = store.presses();
  if (!kept) return kept.error();
  std::lock_guard lock(mutex_);
  store_ = &store;
  for (Store::Press& p : kept.value()) {
    // An abandoned intent has only its name to remember; it goes into neither `known_` nor
    // `presses_`, so `take` can refuse it.
    if (p.state == "abandoned") {
      abandoned_.insert(p.intent);
      continue;
    }
    Press press{p.user, p.project, std::move(p.body), p.state, {}, {}};
    if (auto v = qjson::parse_strict(p.results_json); v && v.value().is_array())
      for (const auto& h : v.value().as_array())
        if (h.is_string()) press.results.emplace_back(h.get_string());
    known_.insert(p.intent);
    films_[p.intent] = p.project;
    // Accepted before the last stop but not finished, so it is made again from its first job.
    if (press.state == "running") queue_.push_back(p.intent);
    presses_[p.intent] = std::move(press);
  }
  // The new thread waits for the mutex until this function returns, so it sees the maps filled.
  worker_ = std::thread([this] { work(); });
  return quorvella_base::outcome::success();
}

void Generations::stop() {
  {
    // The flag is set under the mutex, or the worker could test it, find it false and go to sleep
    // just after the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without the mutex, which the worker needs in order to wake and leave. A drawing under
  // way is finished first; its press, if jobs are left, stays "running" in the store.
  if (worker_.joinable()) worker_.join();
}

// Kept with the mutex held; a press the store can't keep still runs in memory.
void Generations::keep(const std::string& intent) {
  if (store_ == nullptr) return;
  // The row for an intent without a press. One in `presses_` replaces it, so a press must be put
  // there before `keep` is called, or it would be stored as abandoned.
  Store::Press row{intent, "", "", "", "abandoned", "[]"};
  if (auto it = presses_.find(intent); it != presses_.end()) {
    json::array results;
    for (const auto& h : it->second.results) results.emplace_back(h);
    row = {intent, it->second.user, it->second.project, it->second.body, it->second.state, qjson::write(results)};
  }
  if (auto done = store_->keep_press(row); !done) spdlog::error("server: {}", done.error());
}

// Runs with the mutex held by `answer`. The order matters: abandoned and known intents are settled
// first, so a press sent twice gets the same 202 and is made once. A refusal leaves the intent
// unknown, so the corrected press may use it again.
Knob Generations::take(const std::string& user, const std::string& intent, const std::string& body) {
  if (abandoned_.contains(intent)) return gen_refused(409, "abandoned", "This press was given up; press again.");
  if (known_.contains(intent)) return Knob::json(202, qjson::write(json::object{{"intent_id", intent}}));
  const std::string project = film_of(body);
  // A film the server doesn't hold has no history to write into: the press is taken as it
  // comes and stays running, as the tests that never synced their film rely on.
  if (!members_.has_film(project)) {
    known_.insert(intent);
    if (!project.empty()) films_[intent] = project;
    return Knob::json(202, qjson::write(json::object{{"intent_id", intent}}));
  }
  const auto role = members_.role_of(user, project);
  if (!role) return gen_refused(403, "not_member");
  if (*role == "viewer") return gen_refused(403, "view_only");
  auto ask = read_ask(body);
  if (!ask) return gen_refused(422, "bad_press", ask.error());
  if (price_) {
    const auto expected = number_at(ask.value().body, "expected_cost_usd");
    const auto* unknown = ask.value().body.if_contains("accept_unknown_price");
    // The wish to accept an unknown price counts only when no expected cost was sent.
    const bool takes_any = !expected && unknown && unknown->is_bool() && unknown->get_bool();
    // With a price of 0.04, an expected 0.04 passes and 0.05 gets 409 with the current price, as
    // does a press naming neither a cost nor its consent. The small tolerance allows for rounding
    // in the doubles.
    if (!takes_any && (!expected || std::abs(*expected - *price_) > 1e-9))
      return Knob::json(409, qjson::write(json::object{{"error", "price_changed"}, {"price_usd", *price_}}));
  }
  known_.insert(intent);
  films_[intent] = project;
  presses_[intent] = Press{user, project, body, "running", {}, {}};
  // Stored before the 202 goes out, so that an accepted press can be taken up after a restart.
  keep(intent);
  queue_.push_back(intent);
  changed_.notify_all();
  return Knob::json(202, qjson::write(json::object{{"intent_id", intent}}));
}

Knob Generations::cancel(const std::string& intent, const std::string& body) {
  auto it = presses_.find(intent);
  // Known but with nothing being made for it, such as a scripted press or one on a film the server
  // doesn't hold.
  if (it == presses_.end()) return Knob::json(200, R"({"cancelled":true})");
  if (it->second.state != "running") return Knob::json(200, R"({"cancelled":false})");
  const std::string run = body_text(parsed_object(body), "run_id").value_or("");
  // Only noted here; the worker acts on it and writes the "cancelled" rows. Without a `run_id` the
  // empty text is noted, which `cancelled` reads as every run of the press.
  it->second.cancelled.insert(run);
  // Wakes a held job, which would otherwise wait out its hold before seeing the cancel.
  changed_.notify_all();
  return Knob::json(200, R"({"cancelled":true})");
}

Knob Generations::route(const std::string& user, Call call, const std::string& intent, const std::string& body) {
  bool has = known_.contains(intent);
  switch (call) {
    case Call::press: {
      if (intent.empty()) return Knob::json(400, R"({"error":"bad_request","message":"no intent"})");
      return take(user, intent, body);
    }
    case Call::ask: {
      if (!has) return Knob::json(404, R"({"error":"not_found"})");
      std::vector<std::string> hashes;
      std::string status = "running";
      // Results given through `finish` come before the press's own state, and their presence alone
      // means "done".
      if (auto done = results_.find(intent); done != results_.end()) {
        hashes = done->second;
        status = "done";
      } else if (auto p = presses_.find(intent); p != presses_.end()) {
        hashes = p->second.results;
        status = p->second.state;
      }
      boost::json::object o;
      o["status"] = status;
      if (status != "done") return Knob::json(200, qjson::write(o));
      // Present for each intent that is "done": `finish` refuses one without a film, and `take`
      // and `attach` record it along with the press.
      const std::string& film = films_.at(intent);
      boost::json::array results;
      for (const std::string& hash : hashes) {
        auto viewed = blobs_.view(user, film, hash + "|o");
        // One result the user may not see refuses the whole answer instead of leaving a gap in the
        // list.
        if (!viewed) return Knob::json(403, R"({"error":"not_member"})");
        boost::json::object r = std::move(*viewed);
        r["hash"] = hash;
        results.push_back(std::move(r));
      }
      o["results"] = std::move(results);
      return Knob::json(200, qjson::write(o));
    }
    case Call::cancel: return has ? cancel(intent, body) : Knob::json(404, R"({"error":"not_found"})");
    case Call::abandon:
      // A press that arrived first stands; the caller learns from `false` that it must go on
      // asking or cancel.
      if (has) return Knob::json(200, R"({"abandoned":false})");
      // Given up for good: the press, should it still arrive, is gen_refused.
      if (!intent.empty() && abandoned_.insert(intent).second) keep(intent);
      return Knob::json(200, R"({"abandoned":true})");
  }
  return Knob::json(404, R"({"error":"not_found"})");
}

std::optional<Knob> Generations::answer(const std::string& user, const std::string& method, const std::string& path,
                                        const std::string& body) {
  auto p = read_path(method, path, body);
  if (!p) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<Knob> k;
  // The script for this call and intent comes first, then the one for the call as a whole, then
  // the real service. A script with no knobs falls through to the next.
  if (auto it = scripts_.find(*p); it != scripts_.end()) k = it->second.next();
  if (!k) {
    if (auto it = all_.find(p->first); it != all_.end()) k = it->second.next();
  }
  if (k) {
    // A scripted press taken is known with the film it was pressed on, where `finish` puts its
    // results; nothing is made for it.
    if (p->first == Call::press && (k->status == 200 || k->status == 202)) {
      known_.insert(p->second);
      // A film already recorded for the intent stays, so a repeated press can't move its results
      // elsewhere.
      if (std::string film = film_of(body); !p->second.empty() && !film.empty() && !films_.contains(p->second))
        films_[p->second] = std::move(film);
    }
    return k;
  }
  return route(user, p->first, p->second, body);
}

void Generations::script(Call call, const std::string& intent, std::vector<Knob> knobs) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier script and starts again at its first knob.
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
    // None when the intent is unknown or has no film, as after a bare `know`: there would be
    // nowhere to put the results.
    if (!known_.contains(intent) || it == films_.end()) return std::nullopt;
    film = it->second;
  }
  std::vector<std::string> hashes;
  for (const GenResult& r : results) {
    // The blobs are worked on without the mutex, so other requests aren't kept waiting by large
    // results.
    std::string blob = blobs_.put(r.bytes);
    blobs_.add_item(film, blob, "o", blob, r.mime);
    hashes.push_back(std::move(blob));
  }
  std::lock_guard lock(mutex_);
  // Results are appended, so a second call adds to the first. Even an empty list creates the entry
  // and so makes the press "done".
  auto& kept = results_[intent];
  kept.insert(kept.end(), hashes.begin(), hashes.end());
  return hashes;
}

// The intent then answers "running" when asked after, and a press arriving under it gets 202
// without being made.
void Generations::know(const std::string& intent) {
  std::lock_guard lock(mutex_);
  known_.insert(intent);
}

// The empty intent holds all presses. Only jobs not yet started are affected, since `make` looks
// at holds just before each job.
void Generations::hold(const std::string& intent, bool on) {
  {
    std::lock_guard lock(mutex_);
    if (on)
      holds_.insert(intent);
    else
      holds_.erase(intent);
  }
  changed_.notify_all();
}

// The empty intent stands for all presses, though a message for the press itself comes first. It
// is read as each job starts, so one already being drawn isn't changed.
void Generations::fail(const std::string& intent, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (message)
    fails_[intent] = std::move(*message);
  else
    fails_.erase(intent);
}

// None turns off the check in `take`. `make` also uses the price as the estimate for a press that
// carries no cost.
void Generations::price(std::optional<double> usd) {
  std::lock_guard lock(mutex_);
  price_ = usd;
}

std::optional<std::string> Generations::state(const std::string& intent, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The mutex is free during the wait, so the worker can finish the press. An unknown intent ends
  // it at once with none; when the time runs out the answer is still "running".
  changed_.wait_for(lock, wait, [&] {
    auto it = presses_.find(intent);
    return it == presses_.end() || it->second.state != "running";
  });
  auto it = presses_.find(intent);
  if (it == presses_.end()) return std::nullopt;
  return it->second.state;
}

// Call with the mutex held, like `cancelled`: both read the shared sets without locking.
bool Generations::held(const std::string& intent) const {
  return holds_.contains("") || holds_.contains(intent);
}

bool Generations::cancelled(const std::string& intent, const std::string& run) const {
  auto it = presses_.find(intent);
  return it != presses_.end() && (it->second.cancelled.contains("") || it->second.cancelled.contains(run));
}

void Generations::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a queue with work left; those presses are stored as "running" and queued
    // again by `attach`.
    if (stopping_) return;
    const std::string intent = queue_.front();
    // Taken off before it is made, so a press that throws isn't tried over and over.
    queue_.pop_front();
    // `make` locks the mutex itself for short steps, and requests must be answered while it draws.
    lock.unlock();
    try {
      make(intent);
    } catch (const std::exception& e) {
      // The store failed under the relay: the press stays running, to be made after a restart.
      spdlog::error("server: a press couldn't be made: {}", e.what());
    }
    lock.lock();
  }
}

// One press, job after job. Held jobs wait here, so a held press holds up the ones after it.
void Generations::make(const std::string& intent) {
  // Copied out, because the drawing below runs without the mutex while requests may change the
  // maps.
  std::string user;
  std::string project;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    const Press& p = presses_.at(intent);
    user = p.user;
    project = p.project;
    body = p.body;
  }
  auto read = read_ask(body);
  if (!read) {
    // Only a press kept by another version of the server can get here.
    spdlog::error("server: a kept press can't be read: {}", read.error());
    std::lock_guard lock(mutex_);
    // Stored as failed so that the next start doesn't queue it again.
    presses_.at(intent).state = "failed";
    keep(intent);
    return;
  }
  const Ask& ask = read.value();
  // A press for 3 videos becomes 3 jobs with a run each; one for 4 pictures is a single job whose
  // run holds all 4.
  const std::uint32_t jobs = jobs_of(ask);
  // Video runs carry a batch id even when there is only one, and their settings say a count of 1,
  // as each run makes one clip.
  const bool split = jobs > 1 || ask.video;
  const auto expected = number_at(ask.body, "expected_cost_usd");
  std::optional<double> price;
  {
    std::lock_guard lock(mutex_);
    // The cost the press itself named comes before the server's price.
    price = expected ? expected : price_;
  }

  json::object settings = ask.settings;
  if (split) settings["count"] = 1;
  const std::string created = stamp_now();
  // The full row of a run, rebuilt at each change of status so that the other fields stay the
  // same. The estimate is shared out: 0.30 for 3 videos gives 0.10 a run, while pictures put the
  // whole on their one run. Only the first job carries `tool_use_id`, so one tool call isn't tied
  // to several runs.
  auto run_row = [&](std::uint32_t n, std::string_view status, json::value note, json::value error) {
    const std::string job = job_intent(intent, n);
    return json::object{{"id", run_id(job)},
                        {"project_id", project},
                        {"model_id", ask.model},
                        {"prompt", ask.prompt},
                        {"settings_json", settings},
                        {"status", status},
                        {"est_cost_usd", price ? json::value(*price / jobs) : json::value(nullptr)},
                        {"status_note", std::move(note)},
                        {"error", std::move(error)},
                        {"origin", body_text(ask.body, "origin").value_or("user")},
                        {"tool_use_id", n == 0 ? text_or_null(ask.body, "tool_use_id") : json::value(nullptr)},
                        {"retry_of", text_or_null(ask.body, "retry_of")},
                        {"intent_id", job},
                        {"scene_id", text_or_null(ask.body, "scene_id")},
                        {"conversation_id", text_or_null(ask.body, "conversation_id")},
                        {"source", "generated"},
                        {"media", ask.video ? "video" : "image"},
                        {"batch_id", split ? json::value(batch_id(intent)) : json::value(nullptr)},
                        {"created_at", created}};
  };
  // Job 1 of "abc" done is "gen:done:1:abc". Built from step, number and intent only, the name is
  // the same when the press is made again after a restart.
  auto mutation = [&](std::string_view step, std::uint32_t n) { return fmt::format("gen:{}:{}:{}", step, n, intent); };

  // All runs are recorded as running in one step before the first is made, so a long batch is
  // there in full from the start.
  std::vector<Relay::Row> running;
  for (std::uint32_t n = 0; n < jobs; ++n)
    running.push_back({"runs", run_id(job_intent(intent, n)), run_row(n, "running", nullptr, nullptr)});
  relay_.record(project, mutation("running", 0), running);

  std::size_t made = 0;
  std::size_t failed = 0;
  for (std::uint32_t n = 0; n < jobs; ++n) {
    const std::string run = run_id(job_intent(intent, n));
    // Locks the mutex itself, so it must not be called where the mutex is already held.
    auto is_cancelled = [&] {
      std::lock_guard lock(mutex_);
      return cancelled(intent, run);
    };
    std::optional<std::string> failure;
    {
      std::unique_lock lock(mutex_);
      // A cancel or a stop also ends the wait, or a held job could neither be given up nor let the
      // server close.
      changed_.wait(lock, [&] { return stopping_ || cancelled(intent, run) || !held(intent); });
      // Leaves the press "running" in the store, to be made again after a restart.
      if (stopping_) return;
      if (auto f = fails_.find(intent); f != fails_.end()) failure = f->second;
      else if (auto all = fails_.find(""); all != fails_.end()) failure = all->second;
    }
    std::vector<Relay::Row> rows;
    std::vector<std::string> hashes;
    if (!failure && !is_cancelled()) {
      if (ask.video) {
        auto c = clip(ask.prompt, ask.size, ask.seconds, seed_of(run, 0), ask.sound);
        if (!c) {
          failure = c.error().message;
        } else {
          const std::string hash = blobs_.put(c.value().bytes);
          hashes.push_back(hash);
          // `seq` is worked out from the film's rows anew for each job, because other videos may
          // have joined the scene since the last one.
          json::object video{{"id", derived_id("vid", run, 0)},
                             {"run_id", run},
                             {"project_id", project},
                             {"scene_id", text_or_null(ask.body, "scene_id")},
                             {"seq", next_seq(relay_.rows_of(project, "videos"), ask.body)},
                             {"w", ask.size.w},
                             {"h", ask.size.h},
                             {"duration_ms", c.value().duration_ms},
                             {"fps_num", c.value().fps},
                             {"fps_den", 1},
                             {"has_audio", c.value().sound ? 1 : 0},
                             {"codec", "h264"},
                             {"playable", 1},
                             {"bytes", c.value().bytes.size()},
                             {"hash", hash},
                             {"liked", 0},
                             {"created_at", stamp_now()},
                             {"seq_provisional", 0},
                             {"ext", "mp4"}};
          rows.push_back({"videos", derived_id("vid", run, 0), std::move(video)});
        }
      } else {
        // One picture that fails ends the job, and the rows gathered for those before it are
        // dropped with it.
        for (std::uint32_t i = 0; i < ask.count && !failure; ++i) {
          auto png = picture(ask.prompt, ask.size, seed_of(run, i));
          if (!png) {
            failure = png.error().message;
            break;
          }
          const std::string hash = blobs_.put(png.value());
          hashes.push_back(hash);
          json::object image{{"id", derived_id("img", run, i)},
                             {"run_id", run},
                             {"project_id", project},
                             {"idx", i},
                             {"w", ask.size.w},
                             {"h", ask.size.h},
                             {"hash", hash},
                             {"liked", 0},
                             {"created_at", stamp_now()},
                             {"scene_id", text_or_null(ask.body, "scene_id")},
                             {"ext", "png"}};
          rows.push_back({"images", derived_id("img", run, i), std::move(image)});
        }
      }
    }
    // Tested before the cancel, so a run that is both failed and cancelled is recorded as failed.
    // The loop goes on: one bad job doesn't stop the others.
    if (failure) {
      spdlog::info("server: a job of a press failed: {}", *failure);
      ++failed;
      relay_.record(project, mutation("failed", n), {{"runs", run, run_row(n, "failed", json::value(failed_note), json::value(*failure))}});
      continue;
    }
    // A cancel that came while the job was being made still wins: nothing it made is shown.
    if (is_cancelled()) {
      relay_.record(project, mutation("cancelled", n), {{"runs", run, run_row(n, "cancelled", json::value(cancelled_note), nullptr)}});
      continue;
    }
    // Only here do the bytes join the film; those of a failed or cancelled job were put but are
    // not added. This comes before the rows are recorded, so a hash shown in a row already has its
    // item.
    for (const std::string& hash : hashes)
      blobs_.add_item(project, hash, "o", hash, ask.video ? "video/mp4" : "image/png");
    // The run turns "done" in the same record as its pictures or clip, so it isn't announced as
    // done without them.
    rows.push_back({"runs", run, run_row(n, "done", nullptr, nullptr)});
    relay_.record(project, mutation("done", n), rows);
    ++made;
    std::lock_guard lock(mutex_);
    auto& results = presses_.at(intent).results;
    results.insert(results.end(), hashes.begin(), hashes.end());
  }
  {
    std::lock_guard lock(mutex_);
    // One finished job is enough: two done and one failed is "done". With none done, one failure
    // among cancels is "failed", and only cancels give "cancelled".
    presses_.at(intent).state = made > 0 ? "done" : failed > 0 ? "failed" : "cancelled";
    // State and results are stored together, only at the end, so a press taken up again after a
    // restart starts with no results and doesn't list them twice.
    keep(intent);
  }
  // Wakes callers of `state` waiting for this press to end.
  changed_.notify_all();
}

}  // namespace quorvella_server

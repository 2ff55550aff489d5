/*
 * Runs a scripted HTTP server on a loopback port, and a client-side engine that turns its replies
 * into routing answers. Each request handled is recorded, then read as a kind of call plus an
 * intent. It is answered from that intent's own script if there is one, else from the script for
 * that kind of call, else by default rules based on the set of known intents. Server threads and
 * the test's thread share the records, scripts and known intents, so one mutex guards them all.
 */
#include "tests/fakes/fake_service.hpp"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/json.hpp"

namespace quorvella_test {

namespace {

namespace json = quorvella_base::json;
constexpr std::string_view root = "/v1/generations";

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The intent and the kind of a request on the service's paths; none for any other path.
std::optional<std::pair<FakeService::Call, std::string>> read_path(const std::string& method, const std::string& path,
                                                                   const std::string& body) {
  using Call = FakeService::Call;
  if (method == "POST" && path == root) {
    auto v = json::parse_strict(body);
    // A body that isn't a JSON object still counts as a press, with an empty intent, so that
    // route() answers it with 400 and not the 404 of an unknown path.
    if (!v || !v.value().is_object()) return std::pair{Call::press, std::string()};
    const auto* id = v.value().as_object().if_contains("intent_id");
    return std::pair{Call::press, id && id->is_string() ? std::string(id->get_string()) : std::string()};
  }
  std::string prefix = std::string(root) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = httplib::detail::decode_url(path.substr(prefix.size()), false);
  // The strict size comparison demands an intent before the suffix: a rest of just "/cancel"
  // doesn't match, and a POST with it reads as no call.
  auto tail = [&](std::string_view t) { return rest.size() > t.size() && rest.ends_with(t); };
  // 7 is the length of "/cancel" and 8 below that of "/abandon": "abc/cancel" has 10 characters,
  // so the first 3, "abc", are the intent.
  if (method == "POST" && tail("/cancel")) return std::pair{Call::cancel, rest.substr(0, rest.size() - 7)};
  if (method == "POST" && tail("/abandon")) return std::pair{Call::abandon, rest.substr(0, rest.size() - 8)};
  if (method == "GET") return std::pair{Call::ask, rest};
  return std::nullopt;
}

}  // namespace

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<Recorded> requests;
  std::map<std::pair<Call, std::string>, std::vector<Answer>> scripts;  // intent "" with `all`
  std::map<std::pair<Call, std::string>, std::size_t> served;
  std::map<Call, std::vector<Answer>> all;
  std::map<Call, std::size_t> all_served;
  std::set<std::string> known;

  // Must be called without the mutex, which it takes itself. The wait releases it, so other
  // requests proceed meanwhile, and the destructor can end a long delay early.
  void pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mutex);
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The caller holds the mutex. The index stops at the last answer: with two scripted, requests
  // one, two and three get answers 0, 1 and 1. An empty list counts as no script and falls through
  // to the next choice.
  std::optional<Answer> scripted(Call call, const std::string& intent) {
    auto it = scripts.find({call, intent});
    if (it != scripts.end() && !it->second.empty()) {
      std::size_t& n = served[it->first];
      Answer a = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      return a;
    }
    auto a = all.find(call);
    if (a != all.end() && !a->second.empty()) {
      // This count is shared by all intents that reach this script, so presses of two different
      // intents use up two answers.
      std::size_t& n = all_served[call];
      Answer out = a->second[std::min(n, a->second.size() - 1)];
      ++n;
      return out;
    }
    return std::nullopt;
  }

  // The caller holds the mutex, since a press changes the known set. Pressing the same intent
  // again gets the same 202.
  Answer route(Call call, const std::string& intent) {
    bool has = known.contains(intent);
    switch (call) {
      case Call::press:
        if (intent.empty()) return Answer::json(400, R"({"error":"bad_request","message":"no intent"})");
        known.insert(intent);
        return Answer::json(202, fmt::format(R"({{"intent_id":"{}"}})", intent));
      case Call::ask: return has ? Answer::json(200, R"({"status":"running"})") : Answer::json(404, R"({"error":"not_found"})");
      case Call::cancel: return has ? Answer::json(200, R"({"cancelled":true})") : Answer::json(404, R"({"error":"not_found"})");
      case Call::abandon: return Answer::json(200, has ? R"({"abandoned":false})" : R"({"abandoned":true})");
    }
    return Answer::json(404, "{}");
  }

  // The request is recorded before it is matched, so those on unknown paths, answered 404, show up
  // in requests() too.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    Answer a = Answer::json(404, R"({"error":"not_found"})");
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
      if (auto p = read_path(req.method, req.path, req.body)) {
        auto s = scripted(p->first, p->second);
        // A press scripted with, say, 500 leaves the intent unknown, so an unscripted ask after it
        // gets 404.
        if (s) {
          // A scripted press that the service takes is known from then on.
          if (p->first == Call::press && (s->status == 200 || s->status == 202)) known.insert(p->second);
          a = std::move(*s);
        } else {
          a = route(p->first, p->second);
        }
      }
    }
    // The lock is released by now; a delay therefore holds up this answer alone, and the request
    // is already visible to the test while it waits.
    pause(a.delay);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, a.content_type);
  }
};

// Binding comes before the thread starts, so the port is known at once, and the final loop returns
// only when the server is running, which stop() in the destructor relies on.
FakeService::FakeService(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(1);
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  // The handler keeps a raw pointer to the Impl, valid because the destructor joins the server
  // thread before impl_ is released.
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  s.Get(".*", h);
  s.Post(".*", h);
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake service could not bind a port");
  port_ = static_cast<std::uint16_t>(port);
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    // The flag is set under the mutex so that a pause can't check it, miss the notification and
    // sleep on. Waking the pauses before stopping the server keeps the join from waiting out their
    // delays.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeService::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeService::script(Call call, const std::string& intent, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier script for this call and intent, and the count restarts so the new one
  // begins at its first answer.
  impl_->scripts[{call, intent}] = std::move(answers);
  impl_->served[{call, intent}] = 0;
}

void FakeService::script_all(Call call, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->all[call] = std::move(answers);
  impl_->all_served[call] = 0;
}

void FakeService::know(const std::string& intent) {
  std::lock_guard lock(impl_->mutex);
  impl_->known.insert(intent);
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeService::count(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  // The match is by prefix: POST with "/v1/generations" counts cancels and abandons along with
  // presses.
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path.starts_with(path_prefix)) ++n;
  return n;
}

ServiceEngine::ServiceEngine(boost::asio::any_io_executor ex, std::string base)
    : base(std::move(base)), client_(ex, quorvella_gen::http::Options{std::chrono::seconds(2), std::chrono::seconds(5)}) {}

boost::asio::awaitable<quorvella_core::routing::Answer> ServiceEngine::request(std::string method, std::string path,
                                                                               std::optional<boost::json::value> body) {
  using quorvella_core::routing::Resp;
  using quorvella_core::routing::Stop;
  // Counted before sending, so attempts that fail to connect are included.
  ++sent;
  quorvella_gen::http::Request req;
  req.method = method;
  req.url = base + path;
  if (body) {
    req.body = json::write(*body);
    req.header("content-type", "application/json");
  }
  auto got = co_await client_.send(std::move(req));
  if (!got) co_return Stop{Stop::Kind::offline, got.error().to_string()};
  const auto& r = got.value();
  // These two statuses are settled before the body is parsed, so their content is ignored. Other
  // statuses, 404 and 500 included, go back as a Resp for the caller to judge.
  if (r.status == 426) co_return Stop{Stop::Kind::update, {}};
  if (r.status == 401) co_return Stop{Stop::Kind::sign_in, {}};
  auto parsed = json::parse_strict(r.body);
  co_return Resp{static_cast<std::uint16_t>(r.status), parsed ? std::move(parsed.value()) : boost::json::value(nullptr)};
}

}  // namespace quorvella_test

/*
 * Stands in for the fal service on a loopback port, and for peers that break connections. Each
 * HTTP request is recorded first, then answered from a script if the test set one for its method
 * and path, and otherwise by routes that keep a small state: submitted requests, uploads, files
 * and histories. Server threads and the test share that state under one mutex, which is released
 * before any delay. The raw listener works below HTTP, taking one scripted step for each
 * connection.
 */
#include "tests/fakes/fake_fal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

namespace quorvella_test {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string raw_query(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Port 0 asks the kernel for a free port; bound_port then reads which one it chose.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A linger time of zero makes close drop what is unsent and send RST, so the peer sees a reset
// connection instead of an orderly end.
void reset(int fd) {
  linger l{1, 0};  // close with RST instead of FIN
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Reads until the end of the request head (or 2 s pass).
void read_head(int fd) {
  // The bytes are gathered across reads, since the blank line that ends the head can be split
  // between two of them.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The request id of "/{model}/requests/{id}/cancel".
std::optional<std::string> cancelled_id(const std::string& path) {
  constexpr std::string_view tail = "/cancel";
  constexpr std::string_view mid = "/requests/";
  if (!std::string_view(path).ends_with(tail)) return std::nullopt;
  // For "/m/requests/req-1/cancel" the head is "/m/requests/req-1" and the id "req-1". A path with
  // no model before "/requests/", an empty id or an id with a slash gives nothing.
  std::string head = path.substr(0, path.size() - tail.size());
  auto at = head.rfind(mid);
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string id = head.substr(at + mid.size());
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

}  // namespace

// Only the asked name is lowered here, because handle() stores the names in lower case. With a
// repeated header the first one wins.
std::optional<std::string> Recorded::header(const std::string& name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// The key and the base are set before the server thread starts and don't change later, so they are
// read without the mutex. The other plain data is shared with the test and needs it.
struct FakeFal::Impl {
  std::string key;
  httplib::Server server;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<Recorded> requests;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::map<std::string, std::vector<Scripted>> scripts;  // "METHOD path"
  // How many answers each script has given, under the same "METHOD path" key.
  std::map<std::string, std::size_t> served;
  // What a cancel looks at. Status polls read the statuses in Queued instead, so a cancel doesn't
  // change what they report.
  std::map<std::string, std::string> request_status;
  std::string base;

  // Each submission takes its own copy of the lifecycle and output, so changing those later
  // affects only later submissions.
  struct Queued {
    std::vector<std::string> statuses;
    std::size_t asked = 0;
    std::string output;
  };
  std::vector<std::string> lifecycle{"COMPLETED"};
  std::optional<std::string> output;
  std::chrono::milliseconds hold{0};
  std::map<std::string, Queued> queued;
  std::vector<std::string> bodies;
  std::map<std::string, std::string> uploads;                        // upload path -> file name
  std::map<std::string, std::pair<std::string, std::string>> files;  // name -> bytes, type
  std::map<std::string, std::vector<std::string>> histories;

  bool keyed(const httplib::Request& req) const { return req.get_header_value("Authorization") == "Key " + key; }
  static Scripted refused_key() { return Scripted::json(401, R"({"detail":"Invalid or missing key"})"); }

  // Sleeps `d` unless the fake is going away.
  void pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so other requests go on meanwhile, and the destructor can cut
    // the wait short. The caller must not hold the mutex, as it is taken here.
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  std::optional<Scripted> scripted(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(method + " " + path);
    // An empty script counts as none, which hands the path back to the routes.
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    std::size_t& n = served[it->first];
    // The last answer repeats: two answers are given as first, second, second and so on. It is
    // copied out under the lock because the test may replace the script at any time.
    const Scripted& a = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return a;
  }

  Scripted route(const httplib::Request& req) {
    // Order matters in this method: the narrower paths are tested before the GET and POST
    // catch-alls at the end, which would otherwise take them.
    if (auto id = cancelled_id(req.path); req.method == "PUT" && id) {
      if (req.get_header_value("Authorization") != "Key " + key)
        return Scripted::json(401, R"({"detail":"Invalid or missing key"})");
      if (!req.body.empty()) return Scripted::json(400, R"({"detail":"cancel takes no body"})");
      std::lock_guard lock(mutex);
      auto it = request_status.find(*id);
      if (it == request_status.end()) return Scripted::json(404, R"({"detail":"Request not found"})");
      if (it->second == "IN_QUEUE" || it->second == "IN_PROGRESS") {
        // The first cancel of a queued or running request gets 202. A second finds the changed
        // status and gets the 400 below.
        it->second = "CANCELLATION_REQUESTED";
        return Scripted::json(202, R"({"status":"CANCELLATION_REQUESTED"})");
      }
      return Scripted::json(400, R"({"status":"ALREADY_COMPLETED"})");
    }
    if (req.method == "POST" && req.path == "/storage/upload/initiate") return initiate(req);
    if (req.method == "PUT" && req.path.starts_with("/uploads/")) return stored(req);
    if (req.method == "GET" && req.path.starts_with("/files/")) return file_of(req);
    if (req.method == "GET" && req.path == "/v1/models/requests/by-endpoint") return page(req);
    if (req.method == "GET") return asked(req);
    if (req.method == "POST") return submit(req);
    return Scripted::json(404, R"({"detail":"Not Found"})");
  }

  Scripted submit(const httplib::Request& req) {
    if (!keyed(req)) return refused_key();
    if (req.get_header_value("Content-Type") != "application/json")
      return Scripted::json(422, R"({"detail":"the body must be JSON"})");
    if (req.get_header_value("X-Fal-Request-Start-Timeout").empty())
      return Scripted::json(400, R"({"detail":"no start timeout"})");
    std::lock_guard lock(mutex);
    // Entries are never removed from the map, so its size gives fresh ids: req-1, req-2 and so on.
    std::string id = fmt::format("req-{}", queued.size() + 1);
    queued[id] =
        Queued{lifecycle, 0, output.value_or(fmt::format(R"({{"images":[{{"url":"{}/files/p0.png"}}]}})", base))};
    request_status[id] = "IN_QUEUE";
    bodies.push_back(req.body);
    // The URLs repeat the submitted path, so the client's polls and cancel come back to asked()
    // and route() with the same id.
    std::string at = fmt::format("{}{}/requests/{}", base, req.path, id);
    Scripted a = Scripted::json(
        200,
        fmt::format(R"({{"request_id":"{}","status_url":"{}/status","response_url":"{}","cancel_url":"{}/cancel"}})",
                    id, at, at, at));
    // The delay is only noted here; handle() waits after the lock is released. The request is
    // already registered and counted while its answer is held back.
    a.delay = hold;
    return a;
  }

  // GET {endpoint}/requests/{id}/status and {endpoint}/requests/{id}.
  Scripted asked(const httplib::Request& req) {
    if (!keyed(req)) return refused_key();
    const std::string_view path = req.path;
    const bool status = path.ends_with("/status");
    // Cuts the 7 characters of "/status"; the 10 skipped below are "/requests/".
    std::string head(status ? path.substr(0, path.size() - 7) : path);
    auto at = head.rfind("/requests/");
    if (at == std::string::npos) return Scripted::json(404, R"({"detail":"Not Found"})");
    std::lock_guard lock(mutex);
    auto it = queued.find(head.substr(at + 10));
    if (it == queued.end()) return Scripted::json(404, R"({"detail":"Request not found"})");
    Queued& q = it->second;
    // The output is given whatever status the request has reached, so a client that asks too early
    // still gets it.
    if (!status) return Scripted::json(200, q.output);
    // Each poll moves one status on and the last repeats: {"IN_QUEUE", "COMPLETED"} gives
    // IN_QUEUE, then COMPLETED for every later poll.
    const std::string& now = q.statuses[std::min(q.asked, q.statuses.size() - 1)];
    ++q.asked;
    return Scripted::json(200, fmt::format(R"({{"status":"{}"}})", now));
  }

  Scripted initiate(const httplib::Request& req) {
    if (!keyed(req)) return refused_key();
    if (req.get_param_value("storage_type") != "fal-cdn-v3") return Scripted::json(400, R"({"detail":"storage type"})");
    auto name_at = req.body.find(R"("file_name":")");
    // The body must begin with exactly these bytes, so the order of the fields and the lack of
    // spaces are checked as well as the values.
    if (req.body.find(R"({"content_type":"image/jpeg","file_name":")") != 0 || name_at == std::string::npos)
      return Scripted::json(422, R"({"detail":"content_type and file_name, in order"})");
    // 13 is the length of the text searched for above, up to and including the quote that opens
    // the name. The name ends at the next quote.
    std::string name = req.body.substr(name_at + 13);
    name = name.substr(0, name.find('"'));
    std::lock_guard lock(mutex);
    // The first upload of "a.jpg" gets the path /uploads/u1 and the file u1-a.jpg. The number
    // keeps two uploads of the same name apart.
    std::string path = fmt::format("/uploads/u{}", uploads.size() + 1);
    std::string file = fmt::format("u{}-{}", uploads.size() + 1, name);
    uploads[path] = file;
    return Scripted::json(200,
                        fmt::format(R"({{"upload_url":"{}{}","file_url":"{}/files/{}"}})", base, path, base, file));
  }

  // Accepts bytes only at a path that initiate() gave out, and only without the key. From then on
  // file_of() serves them under the promised file URL.
  Scripted stored(const httplib::Request& req) {
    if (req.has_header("Authorization")) return Scripted::json(400, R"({"detail":"storage takes no key"})");
    if (req.get_header_value("Content-Type") != "image/jpeg") return Scripted::json(415, R"({"detail":"jpeg only"})");
    std::lock_guard lock(mutex);
    auto it = uploads.find(req.path);
    if (it == uploads.end()) return Scripted::json(404, R"({"detail":"Not Found"})");
    files[it->second] = {req.body, "image/jpeg"};
    return Scripted::json(200, "{}");
  }

  Scripted file_of(const httplib::Request& req) {
    if (req.has_header("Authorization")) return Scripted::json(400, R"({"detail":"files take no key"})");
    std::lock_guard lock(mutex);
    // Drops the 7 characters of "/files/".
    auto it = files.find(req.path.substr(7));
    if (it == files.end()) return Scripted::json(404, R"({"detail":"Not Found"})");
    Scripted a;
    a.body = it->second.first;
    a.content_type = it->second.second;
    return a;
  }

  Scripted page(const httplib::Request& req) {
    if (!keyed(req)) return refused_key();
    std::lock_guard lock(mutex);
    // An endpoint without a history gets an empty one here, and so an empty last page.
    const auto& items = histories[req.get_param_value("endpoint_id")];
    std::size_t from = 0;
    // The cursor is the index of the next item. With 250 items and a limit of 100 the pages start
    // at 0, 100 and 200, and the third has no next cursor.
    if (req.has_param("cursor")) from = std::stoul(req.get_param_value("cursor"));
    std::size_t limit = std::min<std::size_t>(100, std::stoul(req.get_param_value("limit")));
    std::string body = R"({"items":[)";
    std::size_t to = std::min(items.size(), from + limit);
    // The items are pasted in as they are, so each must already be JSON text.
    for (std::size_t i = from; i < to; ++i) body += (i > from ? "," : "") + items[i];
    body += to < items.size() ? fmt::format(R"(],"has_more":true,"next_cursor":"{}"}})", to)
                              : std::string(R"(],"has_more":false,"next_cursor":null})");
    return Scripted::json(200, body);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method, req.path, raw_query(req.target), {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    {
      // The request is recorded before any delay, so a test can see it while its answer is still
      // held. Both lists grow under one lock, which keeps their indexes matched.
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    // A script replaces the route altogether: a scripted submission gets its answer but registers
    // no request to poll or cancel.
    auto s = scripted(req.method, req.path);
    Scripted a = s ? std::move(*s) : route(req);
    pause(a.delay);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.chunked) {
      // The server calls the provider after this method has returned, so the body is kept alive by
      // a shared pointer.
      auto body = std::make_shared<std::string>(std::move(a.body));
      // Rounds up, so there are never more pieces than asked for: 10 bytes in 3 chunks go out as
      // 4, 4 and 2.
      std::size_t piece = std::max<std::size_t>(1, (body->size() + a.chunks - 1) / std::max<std::size_t>(a.chunks, 1));
      res.set_chunked_content_provider(a.content_type, [body, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
      });
      return;
    }
    if (a.generated > 0) {
      // A 64 KiB pattern is sent again and again, so a very large body needs little memory.
      auto pattern = std::make_shared<std::string>(1 << 16, '\0');
      for (std::size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = static_cast<char>('a' + i % 26);
      res.set_content_provider(
          a.generated, a.content_type,
          [pattern, total = a.generated](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Every write starts at the pattern's beginning, whatever the offset. 100000 bytes go
            // out as 65536 and then 34464, with the letters starting again at 'a' in between.
            std::size_t n = std::min(pattern->size(), total - offset);
            return sink.write(pattern->data(), n);
          });
      return;
    }
    std::size_t length = a.claimed_length.value_or(a.body.size());
    // A body in one piece with its true length needs no provider. A claimed length that differs,
    // or several chunks, takes the path below.
    if (a.chunks <= 1 && length == a.body.size()) {
      res.set_content(a.body, a.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(a.body));
    std::size_t piece = std::max<std::size_t>(1, (body->size() + a.chunks - 1) / std::max<std::size_t>(a.chunks, 1));
    res.set_content_provider(
        length, a.content_type,
        [this, body, piece, pause_for = a.chunk_pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= body->size()) return false;  // the claimed rest never comes
          // The pause falls between pieces, not before the first, and ends early when the fake is
          // being destroyed.
          if (offset > 0) pause(pause_for);
          std::size_t n = std::min(piece, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
  }
};

FakeFal::FakeFal(std::string key, std::size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(key);
  auto& s = impl_->server;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(1);  // a kept-alive connection holds up the stop this long at most
  s.set_tcp_nodelay(true);      // a peer answers at once; headers and body apart would wait on delayed ACKs
  s.set_keep_alive_max_count(1000);
  // The handler holds a plain pointer to Impl, which works because the destructor joins the server
  // thread before Impl is freed.
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // The same handler takes every path of these five methods, so recording and scripts work alike
  // for all of them.
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Delete(".*", h);
  s.Patch(".*", h);
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake fal could not bind a port");
  port_ = static_cast<std::uint16_t>(port);
  // Has to come before the thread starts, since the routes build their URLs from it.
  impl_->base = base();
  // Listening blocks its thread until the server is stopped. The constructor returns only once the
  // server runs, so a test can connect at once.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeFal::~FakeFal() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler about to wait can't miss it. The wake-up then ends the
    // pauses, and stopping and joining needn't sit them out.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeFal::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeFal::script(const std::string& method, const std::string& path, std::vector<Scripted> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[method + " " + path] = std::move(answers);
  // A new script starts from its first answer, even if an earlier one for the same path was partly
  // used.
  impl_->served[method + " " + path] = 0;
}

// Makes the id known to cancels, or overwrites its status. It adds nothing to poll, so a status
// request for an id set only here gets 404.
void FakeFal::set_request(const std::string& request_id, const std::string& status) {
  std::lock_guard lock(impl_->mutex);
  impl_->request_status[request_id] = status;
}

std::string FakeFal::cancel_url(const std::string& model, const std::string& request_id) const {
  return fmt::format("{}/{}/requests/{}/cancel", base(), model, request_id);
}

// Matches by the start of the path, so the count includes everything below the prefix.
std::size_t FakeFal::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const Recorded& r) {
    return r.method == method && r.path.starts_with(prefix);
  }));
}

// Needs at least one status, because the last one is what later polls repeat.
void FakeFal::lifecycle(std::vector<std::string> statuses) {
  std::lock_guard lock(impl_->mutex);
  impl_->lifecycle = std::move(statuses);
}

void FakeFal::hold_submits(std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold = hold;
}

void FakeFal::output(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->output = std::move(body);
}

void FakeFal::file(const std::string& name, std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[name] = {std::move(bytes), std::move(content_type)};
}

void FakeFal::history(const std::string& endpoint, std::vector<std::string> items) {
  std::lock_guard lock(impl_->mutex);
  impl_->histories[endpoint] = std::move(items);
}

// Holds only the bodies that submit() accepted; refused and scripted submissions are found in
// requests().
std::vector<std::string> FakeFal::submitted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodies;
}

std::vector<std::chrono::steady_clock::time_point> FakeFal::arrivals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->arrivals;
}

std::vector<Recorded> FakeFal::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Each accepted connection takes the next step and the last one repeats. An empty script gives
// every connection a default Step.
RawListener::RawListener(std::vector<Step> script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("the raw listener could not bind a port");
  port_ = bound_port(fd_);
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so the thread keeps returning to the stop flag instead of
      // blocking in accept.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Step step;
      {
        std::lock_guard lock(mutex_);
        // The step is copied under the lock and played outside it, so accepted() can be read while
        // a connection is being served.
        step = script_.empty() ? Step{} : script_[std::min(accepted_, script_.size() - 1)];
        ++accepted_;
      }
      switch (step.kind) {
        case Step::Kind::reset_before_read:
          reset(c);
          break;
        case Step::Kind::reset_after_read:
          // Reading the head first means that the client has sent its request before the
          // connection breaks, unlike the step above.
          read_head(c);
          reset(c);
          break;
        case Step::Kind::answer:
          // The bytes go out exactly as scripted, with no HTTP added, so a test can send a
          // malformed or cut-off answer.
          read_head(c);
          (void)!::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
          ::shutdown(c, SHUT_WR);
          ::close(c);
          break;
      }
    }
  });
}

RawListener::~RawListener() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread must be finished before the descriptor is closed, as it polls it until then.
  thread_.join();
  ::close(fd_);
}

std::string RawListener::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::size_t RawListener::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Takes a port from the kernel and gives it back without ever listening, so that a connection to
// it is refused.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace quorvella_test

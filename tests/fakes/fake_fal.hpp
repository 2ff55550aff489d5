#pragma once
// fal on 127.0.0.1 (a port of its own per test), reached only through the bases a FalClient is
// made with. It records every request and answers from scripts set per method and path (a path
// names one request id), else from its own routes, each keyed unless said:
// - the queue: POST /{endpoint} (JSON, "X-Fal-Request-Start-Timeout") makes "req-1", "req-2", …
//   and answers its four addresses under /{endpoint}/requests/{id}; GET …/status walks the
//   request through `lifecycle` (the last repeats); GET …/{id} answers `output`; PUT …/cancel
//   (no body) answers {"status": …};
// - storage: POST /storage/upload/initiate?storage_type=fal-cdn-v3 ({"content_type",
//   "file_name"}) answers an upload address; its PUT (image/jpeg, no key) stores the bytes, which
//   GET /files/{name} (no key) then serves, as it serves every `file`;
// - history: GET /v1/models/requests/by-endpoint pages through the endpoint's `history`.
//
// Beside it: `RawListener` for connections that are reset, and `closed_port` for a port where
// nobody listens.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvella_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // without the "?"
  Headers headers;    // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// One scripted answer.
struct Scripted {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};         // before the answer (a hold past a time-out too)
  std::size_t chunks = 1;                     // the body in this many pieces...
  std::chrono::milliseconds chunk_pause{0};   // ...with this pause between them
  std::optional<std::size_t> claimed_length;  // a Content-Length above the body: the rest never comes
  std::size_t generated = 0;                  // set: a body of this many pattern bytes, made while it is sent
  bool chunked = false;                       // sent without a Content-Length

  static Scripted json(int status, std::string body) {
    Scripted a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
};

class FakeFal {
 public:
  // The key fal takes.
  // `threads` answer at once (a kept-alive connection holds one while it stays open).
  explicit FakeFal(std::string key = "fal-test-key", std::size_t threads = 32);
  ~FakeFal();
  FakeFal(const FakeFal&) = delete;
  FakeFal& operator=(const FakeFal&) = delete;

  std::string base() const;  // "http://127.0.0.1:{port}"
  std::uint16_t port() const { return port_; }

  // Answers for `method` `path`, one per request in order; the last repeats.
  void script(const std::string& method, const std::string& path, std::vector<Scripted> answers);

  // Request states the cancel route reads: a queued or running request can be cancelled.
  void set_request(const std::string& request_id, const std::string& status);
  // The cancel address fal would give for a request.
  std::string cancel_url(const std::string& model, const std::string& request_id) const;

  std::vector<Recorded> requests() const;
  // When each of `requests` arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  // Requests whose method is `method` and whose path begins with `prefix`.
  std::size_t count(const std::string& method, const std::string& prefix) const;

  // The statuses every new request of the queue goes through, one per status request.
  void lifecycle(std::vector<std::string> statuses);
  // The queue answers a submission only after this long (the request is made at once).
  void hold_submits(std::chrono::milliseconds hold);
  // The result body of every new request; by default one picture, the file "p0.png".
  void output(std::string body);
  // A file served at /files/{name}.
  void file(const std::string& name, std::string bytes, std::string content_type = "image/png");
  std::string file_url(const std::string& name) const { return base() + "/files/" + name; }
  // The history items (JSON objects) of an endpoint, oldest first.
  void history(const std::string& endpoint, std::vector<std::string> items);
  // The bodies the queue took, in order.
  std::vector<std::string> submitted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Accepts connections on 127.0.0.1 and treats each by the next step of its script (the last
// repeats): reset at once, reset after reading the request head, or send raw bytes and close.
class RawListener {
 public:
  struct Step {
    enum class Kind { reset_before_read, reset_after_read, answer } kind = Kind::reset_before_read;
    std::string bytes;  // for `answer`
  };
  explicit RawListener(std::vector<Step> script);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::string base() const;
  std::size_t accepted() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Step> script_;
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A loopback port nobody listens on (bound once, then closed).
std::uint16_t closed_port();

}  // namespace quorvella_test

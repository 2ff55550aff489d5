#pragma once
// fal on 127.0.0.1 (a port of its own per test), reached only through the bases a FalClient is
// made with. It records every request and answers from scripts set per method and path (a path
// names one request id), else from its own routes: the queue's cancel,
// PUT /{model}/requests/{id}/cancel with the key and no body, answering {"status": …}.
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
  std::string query;   // without the "?"
  Headers headers;     // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};        // before the answer (a hold past a time-out too)
  std::size_t chunks = 1;                    // the body in this many pieces...
  std::chrono::milliseconds chunk_pause{0};  // ...with this pause between them
  std::optional<std::size_t> claimed_length;  // a Content-Length above the body: the rest never comes
  std::size_t generated = 0;  // set: a body of this many pattern bytes, made while it is sent

  static Answer json(int status, std::string body) {
    Answer a;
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
  void script(const std::string& method, const std::string& path, std::vector<Answer> answers);

  // Request states the cancel route reads: a queued or running request can be cancelled.
  void set_request(const std::string& request_id, const std::string& status);
  // The cancel address fal would give for a request.
  std::string cancel_url(const std::string& model, const std::string& request_id) const;

  std::vector<Recorded> requests() const;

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

#pragma once
// The API server's generation service on 127.0.0.1 (a port of its own per test), and an engine
// that reaches it through the program's HTTP client as the sync engine would.
//
// By default it behaves as the service does: a press (POST /v1/generations) is taken with 202
// and known from then on; GET /v1/generations/{intent} answers 200 for a known press and 404
// otherwise; a cancel answers 200 for a known press and 404 otherwise; an abandon of a press it
// never got answers {"abandoned": true} (and the press stays unknown), of a known one
// {"abandoned": false}. Any of them can be scripted per intent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/cloud_gen/cloud_gen.hpp"
#include "gen/http/client.hpp"
#include "tests/fakes/fake_fal.hpp"

namespace quorvella_test {

class FakeService {
 public:
  enum class Call { press, ask, cancel, abandon };

  explicit FakeService(std::size_t threads = 16);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base() const;

  // Answers for one kind of request about one press, in order; the last repeats.
  void script(Call call, const std::string& intent, std::vector<Answer> answers);
  // Every request of that kind, whatever the intent.
  void script_all(Call call, std::vector<Answer> answers);
  // A press the service has (as if it had been pressed).
  void know(const std::string& intent);

  std::vector<Recorded> requests() const;
  std::size_t count(const std::string& method, const std::string& path_prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// The sync engine's request over HTTP to `base`: a failed connection is Stop offline, 426 is
// Stop update, 401 is Stop sign_in; an answer whose body isn't JSON reads as null.
class ServiceEngine : public quorvella_core::cloud_gen::Engine {
 public:
  ServiceEngine(boost::asio::any_io_executor ex, std::string base);

  boost::asio::awaitable<quorvella_core::routing::Answer> request(std::string method, std::string path,
                                                                  std::optional<boost::json::value> body) override;
  quorvella_core::sync::worker::SyncState status() const override { return state.load(); }
  void poke() override { ++pokes; }

  std::atomic<quorvella_core::sync::worker::SyncState> state{quorvella_core::sync::worker::SyncState::Saved};
  std::atomic<int> pokes{0};
  std::atomic<int> sent{0};
  std::string base;

 private:
  quorvella_gen::http::Client client_;
};

}  // namespace quorvella_test

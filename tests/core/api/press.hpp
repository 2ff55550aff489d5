#pragma once
// A real core whose runner drives runs to a fake fal on loopback (waits in milliseconds) and whose
// sync engine reaches the local server's generation service, with one film on this computer that a test may
// move into an account.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/sync/scope.hpp"
#include "gen/models/settings.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "server/server.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvella_test {

// The operation awaited as the page awaits it, under the origin "you".
template <class T>
boost::asio::awaitable<std::optional<T>> as_you(boost::asio::awaitable<T> task) {
  auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  return quorvella_core::sync::scope(quorvella_core::sync::you, held(std::move(task)));
}

class Press : public Facade {
 public:
  Press();
  ~Press() override;

  // The film belongs to an account from now on, its outbox empty, and the sync engine is on.
  void account();
  // A fal client keyed for `base` only.
  quorvella_gen::fal::FalClient client_at(const std::string& base);
  static quorvella_gen::models::GenSettings picture(const std::string& prompt = "a lighthouse at dusk");
  // Puts the settings in the person's composer.
  void compose(const quorvella_gen::models::GenSettings& s);
  // Log lines holding `part`.
  int logged(const std::string& part) const;
  std::string status(const std::string& run) const;
  std::string note(const std::string& run) const;
  // Waits (up to 10 s) until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  FakeFal fal;
  std::unique_ptr<quorvella_server::Server> server = quorvella_server::Server::start().value();
  quorvella_server::Server& service = *server;
  std::shared_ptr<ServiceEngine> engine = std::make_shared<ServiceEngine>(rt.executor(), service);
  LogCapture logs;
  Film f = film("Lighthouse");
};

}  // namespace quorvella_test

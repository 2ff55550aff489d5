/*
 * Starts a real server and points an engine at it, so that tests drive pushes and pulls through
 * actual requests and then look at both ends. Tests queue changes in the local database, may
 * script the server's next answers, run an engine call to its end on the runtime, and compare
 * database rows, request bodies and hub events. The constructor builds the server first, because
 * the HTTP client and the engine need its address, CA file and token.
 */
#pragma once
// The sync engine of "user-1" against the local server in memory, over TLS with its CA: the
// server's sync relay answers the engine's pushes, pulls and snapshots.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/worker/engine.hpp"
#include "server/server.hpp"
#include "server/sync.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/fixed_token.hpp"

namespace quorvella_test {

struct RelayFixture {
  RelayFixture() {
    auto started = quorvella_server::Server::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(started).value();
    http = std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server->base(), "0.4.5",
                                                            server->ca_file().string());
    engine = quorvella_core::sync::worker::Engine::make(s.d, hub, http, std::make_shared<FixedToken>(server->token_for("user-1")),
                                                        s.dir / "films", rt.blocking(), server->ca_file().string());
  }

  quorvella_core::sync::net::Headers headers() const {
    return {{"authorization", "Bearer " + server->token_for("user-1")}};
  }
  std::variant<quorvella_core::sync::worker::Engine::Pushed, quorvella_core::sync::worker::Stop> push() {
    return await(rt.executor(), engine->push_as(headers(), "user-1"));
  }
  // The hub's events of one kind so far.
  template <class E>
  std::vector<E> sent() {
    std::vector<E> out;
    while (auto r = events.try_recv()) {
      auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r);
      if (e == nullptr) continue;
      if (const auto* one = e->get_if<E>()) out.push_back(*one);
    }
    return out;
  }
  // The bodies the server got on `path`.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server->requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }

  // Members are destroyed in reverse order, so the engine goes before the client, server, hub,
  // runtime and database it was built on. The receiver subscribes before the engine exists and so
  // misses none of its events.
  SyncDb s;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> events = hub.subscribe();
  std::unique_ptr<quorvella_server::Server> server;
  std::shared_ptr<quorvella_core::sync::net::Http> http;
  std::shared_ptr<quorvella_core::sync::worker::Engine> engine;
};

}  // namespace quorvella_test

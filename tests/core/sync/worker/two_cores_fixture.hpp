/*
 * Lets a test act as a person at one computer and see what syncing does to its database. Edits
 * made through edit are captured for sending, while pulled writes rows as if they had come from
 * the server. A test then either calls start and lets the engine work by itself, or calls pass to
 * run it once and wait for the result. What the person would be told is collected from the hub by
 * refused.
 */
#pragma once
// One person's computer as a whole program core against the local server over TLS: a database on
// its own data folder with its own run-time, hub and sync engine, the engine's tasks and doorbell
// started on demand.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sync/live/live.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/start.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

struct Computer {
  Computer(quorvella_server::Server& server, const std::string& user)
      : user(user), d(open_db(dir / "quorvella.db")),
        http(std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server.base(), "0.4.5",
                                                               server.ca_file().string())),
        token(std::make_shared<FixedToken>(server.token_for(user))),
        engine(quorvella_core::sync::worker::Engine::make(d, hub, http, token, dir / "films", rt.blocking())) {
    pulled("INSERT INTO settings (key, value) VALUES ('user_id', '" + user + "')");
  }
  void pulled(const std::string& sql) const {
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { exec(*d.conn(), sql); });
  }
  // As a command writes it: captured under "you".
  void edit(const std::string& sql) const {
    quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] { exec(*d.conn(), sql); });
  }
  std::string query(const std::string& sql) const { return rows(*d.read(), sql); }
  // The engine's tasks and its doorbell.
  void start(quorvella_server::Server& server) {
    // The handle has to be set first, as the doorbell is started on it. A failed assertion here
    // leaves this method but not the test that called it.
    handle = quorvella_core::sync::worker::start(rt, engine);
    quorvella_core::sync::live::Options o;
    o.socket.app_version = "0.4.5";
    o.socket.ca_file = server.ca_file().string();
    ASSERT_TRUE(quorvella_core::sync::live::start(rt, server.base(), token, *handle, o));
  }
  std::string pass(bool full) {
    // An empty answer means the pass ran to its end; otherwise the reason it stopped becomes the
    // text that a failed comparison prints.
    auto stop = await(rt.executor(), engine->run(full));
    return stop ? quorvella_core::sync::worker::debug(*stop) : std::string("done");
  }
  std::vector<quorvella_core::hub::events::ChangeRefused> refused() {
    std::vector<quorvella_core::hub::events::ChangeRefused> out;
    // This drains the receiver, dropping other kinds of event, so a second call returns just the
    // refusals that came after the first.
    while (auto r = events.try_recv()) {
      auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r);
      if (e == nullptr) continue;
      if (const auto* one = e->get_if<quorvella_core::hub::events::ChangeRefused>()) out.push_back(*one);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The database needs the folder, and
  // the engine needs the database, run-time, hub, client and token, so moving one up or down can
  // break construction or teardown.
  std::string user;
  TempDir dir;
  quorvella_core::db::Db d;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> events = hub.subscribe();
  std::shared_ptr<quorvella_core::sync::net::Http> http;
  std::shared_ptr<FixedToken> token;
  std::shared_ptr<quorvella_core::sync::worker::Engine> engine;
  std::optional<quorvella_core::sync::worker::Handle> handle;
};

// Waits, really, until `done` holds.
template <class F>
bool until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return done();
}

}  // namespace quorvella_test

/*
 * Starts a server for the test, signs Ann in against it and clears the shared LAST value on both
 * sides of the test. The order in the constructor counts: the config, the sessions and the
 * engine's address come from the running server, and the registry and the session secret are
 * stored before Account::make is given the same folder and secrets.
 */
#include "tests/core/sharing/sharing_fixture.hpp"

#include <fmt/format.h>

#include "core/account/folders/registry.hpp"
#include "core/sharing/members.hpp"
#include "core/sync/net/http.hpp"

namespace quorvella_test {

namespace account = quorvella_core::account;

// A failed start or save throws, because gtest's ASSERT macros can't be used in a constructor.
SharingTest::SharingTest() {
  *quorvella_core::sharing::LAST.locked() = std::nullopt;
  auto started = quorvella_server::Server::start();
  if (!started) throw std::runtime_error(started.error());
  server = std::move(started).value();
  const account::CloudConfig config = config_for(*server);
  // Ann is signed in on this computer; Ben is a user of the server.
  std::string refresh = server->session_for(ann, "ann@example.com", std::string("Ann Lee"));
  (void)server->session_for(ben, "ben@example.com", std::string("Ben Okafor"));
  account::folders::Profile profile{ann, "ann@example.com", std::string("Ann Lee"), server->picture_url(ann), "google"};
  account::folders::Registry r = account::folders::Registry::load(dir.path());
  // The email is the key in three places, here, in the profile map and in the secret's name, so
  // the three have to agree.
  r.active[config.env] = profile.email;
  r.profiles[profile.email] = profile;
  if (!r.save(dir.path())) throw std::runtime_error("couldn't save the registry");
  secrets->put(config.session_key(profile.email), account::stored_text(account::Stored{refresh, profile}));
  account = account::Account::make(rt, config, secrets, dir.path(), "", db(), [] {});
  token->bind(account);
  engine = std::make_shared<ServiceEngine>(
      std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server->base(), "0.4.5", server->ca_file().string()),
      token);
  sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", ann));
}

SharingTest::~SharingTest() { *quorvella_core::sharing::LAST.locked() = std::nullopt; }

quorvella_core::sharing::Context SharingTest::core(bool with_engine) {
  // The callback holds its own share of the counter, so a late poke still has something to count
  // on.
  return quorvella_core::sharing::Context{db(), hub, with_engine ? engine : nullptr, [p = pokes] { ++*p; },
                                          &rt.blocking(),
                                          server->ca_file().string()};
}

void SharingTest::run_void(boost::asio::awaitable<void> task) {
  // The task comes in as a parameter, which moves it into the coroutine's frame; a capture would
  // stay in the lambda object. The int result keeps run's T from being void.
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
    co_await std::move(t);
    co_return 0;
  };
  (void)run(wrapped(std::move(task)));
}

std::string SharingTest::account_film(const char* role, const std::string& name) {
  const std::string id = film(name).id;
  // A null role becomes the bare word NULL, not a quoted text.
  sql(fmt::format("UPDATE projects SET account_id = '{}', role = {} WHERE id = '{}'", ann,
                  role ? fmt::format("'{}'", role) : "NULL", id));
  return id;
}

}  // namespace quorvella_test

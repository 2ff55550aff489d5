/*
 * Starts a local API server for each test and points the core's sync engine at it, with requests
 * carrying a token for Ann. The constructor builds in order of need: server, users, token, engine,
 * then the core's fields and the sign-in. The two LAST memories outlive a fixture, so they are
 * emptied at both ends of its life.
 */
#include "tests/app/commands/cloud_fixture.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/sharing/members.hpp"
#include "core/sync/net/http.hpp"
#include "core/workspaces/members.hpp"

namespace quorvella_test {

namespace {

void forget() {
  *quorvella_core::sharing::LAST.locked() = std::nullopt;
  *quorvella_core::workspaces::LAST.locked() = std::nullopt;
}

}  // namespace

Cloud::Cloud() {
  forget();
  auto started = quorvella_server::Server::start();
  if (!started) throw std::runtime_error(started.error());
  server = std::move(started).value();
  (void)server->session_for(ann_id, "ann@example.com", std::string("Ann Lee"));
  (void)server->session_for(ben_id, "ben@example.com", std::string("Ben Okafor"));
  token = std::make_shared<ServerToken>(*server, ann_id);
  engine = std::make_shared<ServiceEngine>(
      std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server->base(), "0.4.5", server->ca_file().string()),
      token);
  core.sync = engine;
  core.ca_file = server->ca_file().string();
  sign_in(ann_id);
}

Cloud::~Cloud() { forget(); }

std::string Cloud::account_film(const std::string& name, const char* role) {
  const std::string id = film(name).id;
  // The role brings its own quotes: "viewer" goes in as 'viewer', while a null pointer becomes the
  // bare word NULL, not a string.
  sql(fmt::format("UPDATE projects SET account_id = '{}', role = {} WHERE id = '{}'", ann_id,
                  role ? fmt::format("'{}'", role) : "NULL", id));
  server->add_film(id, ann_id);
  return id;
}

std::shared_ptr<ServiceEngine> Cloud::unreachable() {
  return std::make_shared<ServiceEngine>(
      std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), "https://127.0.0.1:9", "0.4.5",
                                                        server->ca_file().string()),
      token);
}

}  // namespace quorvella_test

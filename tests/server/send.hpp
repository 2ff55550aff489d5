#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace quorvella_test {

// One request to the server's plain port as `user` would send it: "{status} {body}", or
// "no answer: …".
inline std::string send_as(quorvella_core::runtime::Runtime& rt, quorvella_server::Server& s, const std::string& method,
                           const std::string& path, const std::string& user, const std::string& body = {}) {
  using namespace std::chrono_literals;
  namespace http = quorvella_gen::http;
  http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = {}});
  http::Request r;
  r.method = method;
  r.url = s.plain_base() + path;
  r.body = body;
  r.header("x-quorvella-protocol", "1").header("x-quorvella-app", "0.4.5");
  r.header("authorization", "Bearer " + s.token_for(user));
  if (!body.empty()) r.header("content-type", "application/json");
  auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
  if (!got) return "no answer: " + got.error().to_string();
  return std::to_string(got.value().status) + " " + got.value().body;
}

// The film media tests' two people: the owner of "prj_a" and someone outside it.
inline constexpr const char* film_owner_id = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* film_other_id = "bbbbbbbb-0000-4000-8000-000000000002";

// A server with those two signed in and the owner's film "prj_a"; null (and a failure) when it
// doesn't start.
inline std::unique_ptr<quorvella_server::Server> start_film_server(quorvella_server::Options o = {}) {
  auto s = quorvella_server::Server::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error();
  if (!s) return nullptr;
  (void)s.value()->session_for(film_owner_id, "ann@example.com");
  (void)s.value()->session_for(film_other_id, "ben@example.com");
  s.value()->add_film("prj_a", film_owner_id);
  return std::move(s.value());
}

}  // namespace quorvella_test

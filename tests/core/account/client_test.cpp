// The account service's client against the local server: what a request carries, and how each
// kind of answer is sorted.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace json = quorvella_base::json;
using account::Call;
using quorvella_server::Knob;
using quorvella_test::AccountTest;

using AccountClient = AccountTest;

TEST_F(AccountClient, AnswersAreSortedByStatus) {
  auto a = make();
  struct Case {
    Knob knob;
    Call::Kind kind;
    std::string body;  // the body as the caller gets it
  };
  const std::vector<Case> cases{
      {Knob::empty(200), Call::Kind::ok, "null"},
      {Knob::json(201, R"({"a":1})"), Call::Kind::ok, R"({"a":1})"},
      {Knob::text(200, "<html>", "text/html"), Call::Kind::ok, "null"},
      {Knob::json(401, R"({"error":"gone"})"), Call::Kind::refused, R"({"error":"gone"})"},
      {Knob::json(403, R"({"error":"no"})"), Call::Kind::refused, R"({"error":"no"})"},
      {Knob::json(404, "[1]"), Call::Kind::refused, "[1]"},
      {Knob::json(499, "{}"), Call::Kind::refused, "{}"},
      {Knob::json(302, "{}").header("Location", "/elsewhere"), Call::Kind::refused, "{}"},
      {Knob::json(429, R"({"error":"slow"})"), Call::Kind::unavailable, "null"},
      {Knob::json(500, R"({"error":"x"})"), Call::Kind::unavailable, "null"},
      {Knob::json(502, "{}"), Call::Kind::unavailable, "null"},
      {Knob::json(503, "{}"), Call::Kind::unavailable, "null"},
  };
  for (const Case& c : cases) {
    server->script("POST", "/v1/auth/x", {c.knob});
    const Call got = run(a->call("/v1/auth/x", json::object{{"k", "v"}}, std::nullopt));
    EXPECT_EQ(got.kind, c.kind) << c.knob.status;
    EXPECT_EQ(json::write(got.body), c.body) << c.knob.status;
    if (c.kind == Call::Kind::refused) {
      EXPECT_EQ(got.status, c.knob.status);
    }
  }
}

TEST_F(AccountClient, ABodyCutShortIsNullWithItsStatus) {
  auto a = make();
  Knob cut = Knob::json(403, R"({"error":"forbidden"})");
  cut.short_by = 10;
  server->script("POST", "/v1/auth/x", {cut});
  auto got = run(a->post("/v1/auth/x", json::object{}, std::nullopt));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  EXPECT_TRUE(got->body.is_null());
}

TEST_F(AccountClient, NoAnswerIsUnavailableAndLoggedOnce) {
  auto a = make();
  Knob reset;
  reset.reset = Knob::Reset::after_reading;
  server->script("POST", "/v1/auth/x", {reset});
  quorvella_test::LogCapture log;
  EXPECT_EQ(run(a->call("/v1/auth/x", json::object{}, std::nullopt)).kind, Call::Kind::unavailable);
  EXPECT_EQ(run(a->post("/v1/auth/x", json::object{}, std::nullopt)), std::nullopt);
  std::size_t lines = 0;
  for (const std::string& l : log.lines()) lines += l.find("the account service didn't answer: ") != std::string::npos;
  EXPECT_EQ(lines, 2u);

  // A closed port.
  const std::string base = server->base();
  server.reset();
  config.base = base;
  auto closed = make();
  EXPECT_EQ(run(closed->call("/v1/auth/refresh", json::object{}, std::nullopt)).kind, Call::Kind::unavailable);
  EXPECT_FALSE(run(closed->probe()));
}

TEST_F(AccountClient, OnlyTheAppVersionAndAGivenToken) {
  auto a = make();
  server->script("POST", "/v1/auth/x", {Knob::json(200, "{}")});
  (void)run(a->call("/v1/auth/x", json::object{{"refresh_token", "rt"}}, std::nullopt));
  (void)run(a->call("/v1/auth/x", json::object{}, std::string("tok")));
  (void)run(a->probe());
  const auto sent = server->requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("x-quorvella-")) << name;
    EXPECT_TRUE(r.tls);
  }
  EXPECT_EQ(sent[0].header("x-app-version"), "9.8.7");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt"})");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[2].method, "GET");
  EXPECT_EQ(sent[2].path, "/v1/version");
  EXPECT_EQ(sent[2].header("x-app-version"), std::nullopt);
  EXPECT_EQ(sent[2].header("authorization"), std::nullopt);
}

TEST_F(AccountClient, TheProbeIsOnlineOnA2xx) {
  auto a = make();
  EXPECT_TRUE(run(a->probe()));  // the server's own answer
  EXPECT_TRUE(a->view().online);
  server->script("GET", "/v1/version", {Knob::json(404, "{}")});
  EXPECT_FALSE(run(a->probe()));
  EXPECT_FALSE(a->view().online);
  server->script("GET", "/v1/version", {Knob::empty(204)});
  EXPECT_TRUE(run(a->probe()));
}

}  // namespace

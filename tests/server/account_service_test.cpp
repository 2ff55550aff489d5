// The server's account service: the session requests' own headers, rotating refresh tokens, a
// reused token ending its session, sign-out, and the users' pictures.

#include <span>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/pictures.hpp"
#include "gen/http/client.hpp"
#include "server/account.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace http = quorvella_gen::http;
namespace json = quorvella_base::json;
using quorvella_server::Server;
using namespace std::chrono_literals;

struct AccountService : ::testing::Test {
  AccountService() {
    auto s = Server::start();
    if (!s) throw std::runtime_error(s.error());
    server = std::move(s).value();
  }

  http::Response send(const std::string& method, const std::string& path, const std::string& body,
                      http::Headers headers = {{"x-app-version", "1.0"}}) {
    // The program's own connect limit: a TLS handshake under the sanitizers on a loaded 2-core
    // machine took over 2 s.
    http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = server->ca_file()});
    http::Request r;
    r.method = method;
    r.url = server->base() + path;
    r.headers = std::move(headers);
    r.body = body;
    auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
    if (!got) throw std::runtime_error(got.error().to_string());
    return std::move(got).value();
  }
  http::Response refresh(const std::string& token) {
    return send("POST", "/v1/auth/refresh", R"({"device_id":"d","refresh_token":")" + token + R"("})");
  }

  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server;
};

TEST_F(AccountService, SessionRequestsCarryOnlyTheAppVersion) {
  const std::string token = server->session_for("u1", "ada@example.com", "Ada");
  const std::string body = R"({"device_id":"d","refresh_token":")" + token + R"("})";
  for (const http::Headers& headers : std::vector<http::Headers>{
           {},
           {{"x-app-version", ""}},
           {{"x-app-version", "1"}, {"x-quorvella-protocol", "1"}},
           {{"x-app-version", "1"}, {"X-Quorvella-App", "1"}},
           {{"x-app-version", "1"}, {"authorization", "Bearer " + server->token_for("u1")}},
       }) {
    EXPECT_EQ(send("POST", "/v1/auth/refresh", body, headers).status, 400);
    EXPECT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":"x"})", headers).status, 400);
  }
  // None of those used the token up.
  EXPECT_EQ(refresh(token).status, 200);
  EXPECT_EQ(send("GET", "/v1/version", "", {}).status, 200);
}

TEST_F(AccountService, EachRenewalRotatesAndAReuseEndsTheSession) {
  const std::string first = server->session_for("u1", "ada@example.com", "Ada");
  auto a = refresh(first);
  ASSERT_EQ(a.status, 200);
  auto answer = json::parse_strict(a.body).value().as_object();
  const std::string second(answer.at("refresh_token").as_string());
  EXPECT_NE(second, first);
  EXPECT_EQ(answer.at("expires_in").as_int64(), 3600);
  EXPECT_EQ(json::write(answer.at("user")),
            R"({"id":"u1","email":"ada@example.com","name":"Ada","picture":")" + server->picture_url("u1") + R"("})");
  // The access token opens the API.
  auto api = send("GET", "/v1/generations/i", "",
                  {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "1"},
                   {"authorization", "Bearer " + std::string(answer.at("access_token").as_string())}});
  EXPECT_EQ(api.status, 404);

  auto reused = refresh(first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, R"({"error":"reused"})");
  EXPECT_EQ(refresh(second).body, R"({"error":"gone"})");
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(refresh("never-given").status, 401);
  EXPECT_EQ(send("POST", "/v1/auth/refresh", "{}").status, 400);
}

TEST_F(AccountService, SignOutEndsTheSessionAndAnswersAnUnknownTokenAlike) {
  const std::string token = server->session_for("u1", "ada@example.com", std::nullopt);
  EXPECT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":"unknown"})").status, 200);
  EXPECT_EQ(server->live_sessions(), 1u);
  EXPECT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":")" + token + R"("})").status, 200);
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(refresh(token).status, 401);
}

TEST_F(AccountService, AnAccessTokenEndsWithItsSession) {
  const std::string token = server->session_for("u1", "ada@example.com", std::nullopt);
  auto renewed = quorvella_base::json::parse_strict(refresh(token).body);
  ASSERT_TRUE(renewed && renewed.value().is_object());
  const std::string access(renewed.value().as_object().at("access_token").as_string());
  const std::string refresh_token(renewed.value().as_object().at("refresh_token").as_string());
  auto api = [&] {
    return send("GET", "/v1/routing", {},
                {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "1.0"}, {"authorization", "Bearer " + access}})
        .status;
  };
  EXPECT_EQ(api(), 200);
  ASSERT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":")" + refresh_token + R"("})").status, 200);
  EXPECT_EQ(api(), 401);
}

TEST_F(AccountService, ASignInNeedsAnAddressAndAPassword) {
  server->allow_sign_up(true);
  auto sign_in = [&](const std::string& email, const std::string& password) {
    return send("POST", "/v1/auth/password",
                quorvella_base::json::write(boost::json::object{{"device", boost::json::object{}}, {"email", email}, {"password", password}}))
        .status;
  };
  struct Case {
    const char* name;
    std::string email;
    std::string password;
  };
  const std::vector<Case> cases{
      {"an empty password", "ana@example.com", ""},
      {"a path", "../../etc/passwd", "pw"},
      {"a NUL after an address", std::string("ana@example.com\0x", 17), "pw"},
      {"two at signs", "ana@@example.com", "pw"},
      {"nothing before the at sign", "@example.com", "pw"},
      {"a space", "ana @example.com", "pw"},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in(c.email, c.password), 401) << c.name;
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(sign_in("ana@example.com", "pw"), 200);
}

TEST_F(AccountService, PicturesAreTheInitialOnAColour) {
  (void)server->session_for("u1", "ada@example.com", std::nullopt);
  const std::string url = server->picture_url("u1");
  ASSERT_TRUE(url.starts_with(server->base() + "/pictures/"));
  auto got = send("GET", url.substr(server->base().size()), "", {});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "image/png");
  // A picture the program's own decoder reads whole.
  auto read = quorvella_core::store::decode(std::as_bytes(std::span(got.body.data(), got.body.size())));
  EXPECT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(send("GET", "/pictures/nobody.png", "", {}).status, 404);
  // Two letters differ, and the picture is a whole PNG of the size asked.
  const std::string a = quorvella_server::initial_png('A', 0x336699, 40);
  EXPECT_NE(a, quorvella_server::initial_png('B', 0x336699, 40));
  EXPECT_EQ(a.substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<unsigned char>(a[19]), 40);
  EXPECT_TRUE(a.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
}

}  // namespace

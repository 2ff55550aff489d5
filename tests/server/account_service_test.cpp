// The server's account service: the session requests' own headers, rotating refresh tokens, a
// reused token ending its session, sign-out, the users' pictures, and all of it across a restart
// of the server as a person runs it.

#include <signal.h>

#include <span>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/pictures.hpp"
#include "gen/http/client.hpp"
#include "server/account.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace http = quorvella_gen::http;
namespace json = quorvella_base::json;
using quorvella_server::Server;
using namespace std::chrono_literals;

// Gives each test a server of its own. If it cannot start, the constructor throws, which gtest
// reports as a failure of that test.
struct AccountService : ::testing::Test {
  AccountService() {
    auto s = Server::start();
    if (!s) throw std::runtime_error(s.error());
    server = std::move(s).value();
  }

  // Sends one request through a new client and blocks until the answer is there. A transport
  // failure throws, while an HTTP error status is returned for the test to compare. The default
  // header is the one that the session requests need; other routes pass their own set.
  http::Response send(const std::string& method, const std::string& path, const std::string& body,
                      http::Headers headers = {{"x-app-version", "1.0"}}) {
    // The program's own connect limit: a TLS handshake under the sanitizers on a loaded 2-core
    // machine took over 2 s.
    http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = server->ca_file()});
    http::Request r;
    r.method = method;
    // A non-empty base sends the request to another server, though the certificate file is still
    // taken from the fixture's own.
    r.url = (base.empty() ? server->base() : base) + path;
    r.headers = std::move(headers);
    r.body = body;
    auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
    if (!got) throw std::runtime_error(got.error().to_string());
    return std::move(got).value();
  }
  // The token is put into the JSON text without escaping, so it must not contain quotes or
  // backslashes. A successful call uses the token up: later calls need the one from the answer.
  http::Response refresh(const std::string& token) {
    return send("POST", "/v1/auth/refresh", R"({"device_id":"d","refresh_token":")" + token + R"("})");
  }

  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server;
  std::string base;  // another server's, plain; empty: this one's
};

TEST_F(AccountService, SessionRequestsCarryOnlyTheAppVersion) {
  const std::string token = server->session_for("u1", "ada@example.com", "Ada");
  const std::string body = R"({"device_id":"d","refresh_token":")" + token + R"("})";
  // In turn: no version, an empty version, and a good version with one header too many.
  for (const http::Headers& headers : std::vector<http::Headers>{
           {},
           {{"x-app-version", ""}},
           {{"x-app-version", "1"}, {"x-quorvella-protocol", "1"}},
           {{"x-app-version", "1"}, {"X-Quorvella-App", "1"}},
           {{"x-app-version", "1"}, {"authorization", "Bearer " + server->token_for("u1")}},
       }) {
    // The body is well formed and its token is live, so the 400 comes from the headers.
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
  // Shows that the token was accepted: it is the generation "i" that is not found, where a refused
  // token would give 401.
  EXPECT_EQ(api.status, 404);

  // Presenting a token that was already exchanged ends the whole session. The second token, unused
  // until then, is therefore "gone" as well and no session is left.
  auto reused = refresh(first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, R"({"error":"reused"})");
  EXPECT_EQ(refresh(second).body, R"({"error":"gone"})");
  EXPECT_EQ(server->live_sessions(), 0u);
  // A token the server never gave is answered 401, but a body without the needed fields 400.
  EXPECT_EQ(refresh("never-given").status, 401);
  EXPECT_EQ(send("POST", "/v1/auth/refresh", "{}").status, 400);
}

TEST_F(AccountService, SignOutEndsTheSessionAndAnswersAnUnknownTokenAlike) {
  const std::string token = server->session_for("u1", "ada@example.com", std::nullopt);
  // The answer is the same 200 as for a real token, so the status does not reveal which tokens
  // exist. The session count tells the two cases apart.
  EXPECT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":"unknown"})").status, 200);
  EXPECT_EQ(server->live_sessions(), 1u);
  EXPECT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":")" + token + R"("})").status, 200);
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(refresh(token).status, 401);
}

// An access token is tied to its session and not merely to its own lifetime: the same token opens
// the route before the sign-out and is refused right after it.
TEST_F(AccountService, AnAccessTokenEndsWithItsSession) {
  const std::string token = server->session_for("u1", "ada@example.com", std::nullopt);
  auto renewed = quorvella_base::json::parse_strict(refresh(token).body);
  ASSERT_TRUE(renewed && renewed.value().is_object());
  const std::string access(renewed.value().as_object().at("access_token").as_string());
  // Sign-out needs this newer token, because the renewal above has replaced the one from
  // session_for.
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
  // With sign-up allowed, the well-formed sign-in at the end succeeds for an address that was not
  // registered here before, so the refusals above it are due to their input.
  server->allow_sign_up(true);
  auto sign_in = [&](const std::string& email, const std::string& password) {
    // The body goes through the JSON writer, which escapes what the cases contain, such as the NUL
    // character.
    return send("POST", "/v1/auth/password",
                quorvella_base::json::write(boost::json::object{{"device", boost::json::object{}}, {"email", email}, {"password", password}}))
        .status;
  };
  struct Case {
    const char* name;
    std::string email;
    std::string password;
  };
  // The NUL case gives its length: 15 characters of address, the NUL and one "x" make 17. Without
  // it the string would stop at the NUL and become the valid address.
  const std::vector<Case> cases{
      {"an empty password", "ana@example.com", ""},
      {"a path", "../../etc/passwd", "pw"},
      {"a NUL after an address", std::string("ana@example.com\0x", 17), "pw"},
      {"two at signs", "ana@@example.com", "pw"},
      {"nothing before the at sign", "@example.com", "pw"},
      {"a space", "ana @example.com", "pw"},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in(c.email, c.password), 401) << c.name;
  // A refused sign-in must not leave a session behind.
  EXPECT_EQ(server->live_sessions(), 0u);
  EXPECT_EQ(sign_in("ana@example.com", "pw"), 200);
}

TEST_F(AccountService, PicturesAreTheInitialOnAColour) {
  (void)server->session_for("u1", "ada@example.com", std::nullopt);
  const std::string url = server->picture_url("u1");
  ASSERT_TRUE(url.starts_with(server->base() + "/pictures/"));
  // send puts the base in front again, so it is cut off the full URL first.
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
  // A PNG begins with an 8-byte signature and the 4-byte length of its first chunk, so the chunk
  // type starts at offset 12. The width follows in bytes 16 to 19, highest byte first, and a width
  // of 40 therefore sits in byte 19.
  EXPECT_EQ(a.substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<unsigned char>(a[19]), 40);
  // The file has to end with the type of the closing chunk and its checksum, which is constant
  // because that chunk carries no data.
  EXPECT_TRUE(a.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
}

// The person's own server, stopped (SIGTERM) or killed between the sign-ins and their renewals.
struct KeptSessions : AccountService, ::testing::WithParamInterface<int> {
  // What one sign-in or renewal gave. The fields are empty if the answer could not be used.
  struct Pair {
    std::string access, refresh, user, email;
  };
  // Uses EXPECT because the ASSERT macros need a function that returns void. After a bad answer it
  // returns empty strings, so the test goes on and its later checks fail.
  Pair pair_of(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse_strict(r.body);
    if (r.status != 200 || !v || !v.value().is_object()) return {};
    const auto& o = v.value().as_object();
    const auto& user = o.at("user").as_object();
    return {std::string(o.at("access_token").as_string()), std::string(o.at("refresh_token").as_string()),
            std::string(user.at("id").as_string()), std::string(user.at("email").as_string())};
  }
  // Each call opens a session of its own, even for the same user: the test signs one out and keeps
  // using the other.
  Pair sign_in() {
    return pair_of(send("POST", "/v1/auth/password",
                        R"({"device":{},"email":"ada@example.com","password":"a long enough password"})"));
  }
  // Gives 200 while the token's session lives and 401 once it has ended.
  int api(const std::string& access) {
    return send("GET", "/v1/routing", {},
                {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "1.0"}, {"authorization", "Bearer " + access}})
        .status;
  }
};

// Follows three kinds of refresh token across the restart: a current one, one already rotated out
// and one signed out. The server has to remember the last two as well, or it could not answer
// "reused" and "gone" for them.
TEST_P(KeptSessions, ARestartedServerRenewsTheSessionsItGaveAndEndsNoneItEndedAgain) {
  quorvella_test::TempDir dir;
  quorvella_test::ServerProcess process(dir / "server");
  ASSERT_TRUE(process.answers()) << process.log();
  // From here on send talks to this process. The base is set once, so the port must be the same
  // after the restart.
  base = "http://127.0.0.1:" + std::to_string(process.port());
  // One sign-in renewed once, its first token rotated out; another signed out.
  const Pair first = sign_in();
  const Pair renewed = pair_of(refresh(first.refresh));
  const Pair other = sign_in();
  ASSERT_EQ(send("POST", "/v1/auth/signout", R"({"refresh_token":")" + other.refresh + R"("})").status, 200);

  // SIGKILL cannot be caught and leaves no time to save anything. Whatever the server has answered
  // so far must therefore be stored already.
  process.stop(GetParam());
  ASSERT_TRUE(process.start()) << process.log();
  // The folder holds no token as it was given.
  for (const char* file : {"server.db", "server.db-wal"}) {
    // The write-ahead log is searched too, because SQLite can hold recent changes there before
    // they reach the main file.
    const std::string bytes = quorvella_test::read_file(dir / "server" / file);
    for (const std::string& token : {first.refresh, renewed.refresh, other.refresh})
      EXPECT_EQ(bytes.find(token), std::string::npos) << file;
  }
  EXPECT_EQ(api(renewed.access), 200);
  EXPECT_EQ(api(other.access), 401);
  EXPECT_EQ(refresh(other.refresh).body, R"({"error":"gone"})");
  // This renewal is the session's second, so first.refresh is by now two rotations old when it is
  // presented below.
  const Pair again = pair_of(refresh(renewed.refresh));
  EXPECT_EQ(again.email, "ada@example.com");
  // Has to come before the reuse below, which ends this session and turns the same call into a
  // 401.
  EXPECT_EQ(api(again.access), 200);
  EXPECT_EQ(send("GET", "/pictures/" + again.user + ".png", "", {}).status, 200);
  // A rotated-out token given before the restart still ends its session.
  EXPECT_EQ(refresh(first.refresh).body, R"({"error":"reused"})");
  EXPECT_EQ(refresh(again.refresh).body, R"({"error":"gone"})");
  EXPECT_EQ(api(again.access), 401);
}

// Runs the test once per signal, with "Term" or "Kill" in its name instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Stopped, KeptSessions, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "Term" : "Kill"; });

}  // namespace

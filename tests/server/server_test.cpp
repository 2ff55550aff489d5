/*
 * Starts real servers on this machine and checks what a client gets over plain HTTP, TLS and raw
 * sockets: trust in certificates, the checks on headers and tokens, scripted answers, malformed
 * requests, and what is kept in the folder and the log. Most tests send through the fixture's
 * helpers and then compare the answer with the server's own record of requests, which shows
 * whether a refused connection ever became a request. On the generations route a 404 is the good
 * result: the caller passed the checks and only the generation is unknown. Tests that restart a
 * server must let the first one go before starting again on its folder.
 */
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace http = quorvella_gen::http;
using quorvella_server::Knob;
using quorvella_server::Server;
using namespace std::chrono_literals;

// Gives null after recording a failure, so callers assert the pointer before using it. No account
// is signed in here; one appears when a test asks for its token.
std::unique_ptr<Server> started(quorvella_server::Options o = {}) {
  auto s = Server::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(s.value()) : nullptr;
}

struct Local : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};

  // Sends exactly the headers it is given, so a test can leave out the token or the protocol. With
  // an empty `ca` only the system's trust applies. A failed connection or handshake comes back as
  // an error, not as a status.
  quorvella_gen::Result<http::Response> get(const std::string& url, http::Headers headers = {},
                                           const std::string& ca = {}) {
    // The program's own connect limit: a TLS handshake under the sanitizers on a loaded 2-core
    // machine took over 2 s.
    http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = ca});
    http::Request r;
    r.url = url;
    r.headers = std::move(headers);
    return quorvella_test::await(rt.executor(), client.send(std::move(r)));
  }

  // A press of the generation service as "u1" sends it, with `body`, at `target`.
  quorvella_gen::Result<http::Response> press(Server& s, const std::string& target, const std::string& body) {
    http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = {}});
    http::Request r;
    r.method = "POST";
    r.url = s.plain_base() + target;
    r.headers = signed_as(s, "u1");
    r.header("content-type", "application/json");
    r.body = body;
    return quorvella_test::await(rt.executor(), client.send(std::move(r)));
  }

  // The token comes from the server that is asked, so the same user's headers from another server
  // are refused. The authorization header must stay third: the log test reads the token from that
  // position.
  static http::Headers signed_as(Server& s, const std::string& user) {
    return {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + s.token_for(user)}};
  }
};

TEST_F(Local, OnePortAnswersPlainAndTls) {
  auto s = started();
  ASSERT_TRUE(s);
  auto plain = get(s->plain_base() + "/v1/generations/i-1", signed_as(*s, "u1"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain.value().status, 404);
  auto secure = get(s->base() + "/v1/generations/i-1", signed_as(*s, "u1"), s->ca_file().string());
  ASSERT_TRUE(secure) << secure.error().to_string();
  EXPECT_EQ(secure.value().status, 404);
  // Without the server's CA the system's trust alone refuses its certificate.
  EXPECT_FALSE(get(s->base() + "/v1/generations/i-1", signed_as(*s, "u1")));
  auto seen = s->requests();
  // Three requests were tried but two are recorded: the refused handshake ended before any HTTP
  // request was sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tls);
  EXPECT_TRUE(seen[1].tls);
}

// A client's connections share the trust libcurl built at its first: the CA the client was given
// must be in it whichever connection built it, and a CA given to another client never is.
TEST_F(Local, AClientTrustsItsOwnCaOnEveryConnectionAndNoOther) {
  auto ours = started();
  auto other = started();  // a CA of its own
  ASSERT_TRUE(ours && other);
  auto client_of = [&](Server& s) {
    return http::Client(rt.executor(),
                        http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = s.ca_file().string()});
  };
  // Hides the fixture's get() on purpose: that one makes a new client for each call, while this
  // test needs several connections from one client.
  auto get = [&](const http::Client& client, Server& s) {
    http::Request r;
    r.url = s.base() + "/v1/generations/i-1";
    r.headers = signed_as(s, "u1");
    return quorvella_test::await(rt.executor(), client.send(std::move(r)));
  };
  // The other server is first reached by a client that holds its CA. This shows that the server
  // answers, so the refusals below are about trust, and it puts a different CA in use before our
  // client connects.
  http::Client others = client_of(*other);
  auto theirs = get(others, *other);
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  http::Client client = client_of(*ours);
  EXPECT_FALSE(get(client, *other));  // the first connection builds the trust
  auto trusted = get(client, *ours);
  ASSERT_TRUE(trusted) << trusted.error().to_string();
  EXPECT_EQ(trusted.value().status, 404);
  // Asked again after a successful connection to our own server, since trust that is shared
  // between connections must not have widened.
  EXPECT_FALSE(get(client, *other));
  EXPECT_EQ(other->requests().size(), 1u);  // the other client's alone
}

TEST_F(Local, ApiRoutesCheckTheProtocolTheAppAndTheToken) {
  // The test moves this time forward while the server runs. The clock holds a shared pointer to
  // it, and the atomic lets both sides use it at once.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  quorvella_server::Options o;
  o.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  o.token_life = 60s;
  auto s = started(o);
  ASSERT_TRUE(s);
  auto other = started();
  ASSERT_TRUE(other);
  const std::string token = s->token_for("u1");
  // A token for the same user but from a server with keys of its own: well formed, yet not signed
  // by the server under test.
  const std::string foreign = other->token_for("u1");
  std::string tampered = token;
  // Changes one character in the middle. An 'A' becomes 'B' and anything else becomes 'A', so the
  // result differs whatever the token was.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
  };
  // Each later case drops or changes one thing from "all", so its 401 can only come from that one
  // thing.
  const std::vector<Case> cases = {
      {"all", {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + token}}, 404},
      {"no protocol", {{"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + token}}, 401},
      {"protocol 2", {{"x-quorvella-protocol", "2"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + token}}, 401},
      {"no app", {{"x-quorvella-protocol", "1"}, {"authorization", "Bearer " + token}}, 401},
      {"no token", {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}}, 401},
      {"tampered", {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + tampered}}, 401},
      {"another key", {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + foreign}}, 401},
  };
  for (const auto& c : cases) {
    auto got = get(s->plain_base() + "/v1/generations/i-1", c.headers);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got.value().status, c.status) << c.what;
    // A refusal must also have a body that names an error, not just the status.
    if (c.status == 401) {
      EXPECT_NE(got.value().body.find("\"error\""), std::string::npos) << c.what;
    }
  }
  // The token ends with its life on the server's clock.
  now->fetch_add(61);
  auto late = get(s->plain_base() + "/v1/generations/i-1", cases[0].headers);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.value().status, 401);
  s->require_update(true);
  // This token is issued after the clock moved, so it is still valid, and the 426 comes from the
  // required update and not from an expired token.
  auto old = get(s->plain_base() + "/v1/generations/i-1", signed_as(*s, "u1"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old.value().status, 426);
}

TEST_F(Local, ARestartKeepsTheCaTheKeyAndTheUsers) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir / "server";
  std::string token;
  std::string ca;
  std::string blob;
  // A log an older start left readable by everyone.
  std::filesystem::create_directories(dir / "server");
  std::ofstream(dir / "server" / "server.log") << "older\n";
  // The mode is set explicitly because the one a new file gets depends on the process's umask. The
  // start below has to narrow this existing file to 0600, not only create new ones that way.
  std::filesystem::permissions(dir / "server" / "server.log", std::filesystem::perms(0644));
  {
    auto s = started(o);
    ASSERT_TRUE(s);
    token = s->token_for("u1");
    blob = s->put_blob("a film's picture");
    std::ifstream in(s->ca_file());
    ca.assign(std::istreambuf_iterator<char>(in), {});
    // One server a folder.
    auto second = Server::start(o);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("another server"), std::string::npos) << second.error();
  }
  // Everything the person's server keeps is theirs alone.
  for (const std::string& secret : std::vector<std::string>{"ca-key.pem", "cert-key.pem", "token.key", "server.db", "server.log", "blobs/" + blob}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "server" / secret).c_str(), &st), 0) << secret;
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
  }
  // The empty name stands for the server's folder itself. Folders need the execute bit to be
  // entered, hence 0700 and not 0600.
  for (const char* folder : {"", "blobs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "server" / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "server" / "blobs"));
  auto s = started(o);
  ASSERT_TRUE(s);
  // Checked before any request or token on the new server, so u1 can only be known from the file.
  EXPECT_TRUE(s->has_user("u1"));
  EXPECT_FALSE(s->has_user("u2"));
  std::ifstream in(s->ca_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ca);
  // The old token is reused instead of asking for a new one: its acceptance shows that the signing
  // key survived. The TLS request with the CA file checks in the same way that the certificate
  // still fits the kept CA.
  http::Headers headers = {{"x-quorvella-protocol", "1"}, {"x-quorvella-app", "0.4.5"}, {"authorization", "Bearer " + token}};
  auto got = get(s->base() + "/v1/generations/i-1", headers, s->ca_file().string());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got.value().status, 404);  // signed in: the press is unknown
}

TEST_F(Local, ItsLogHoldsNoBodyQueryOrToken) {
  auto s = started();
  ASSERT_TRUE(s);
  // Captures the lines logged from here on, which cover the one request below.
  quorvella_test::LogCapture logs;
  http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = {}});
  http::Request r;
  r.method = "POST";
  // A different marker goes into the query, the body and the token, so a leaked line shows which
  // of them got out.
  r.url = s->plain_base() + "/v1/generations?key=query-secret";
  r.headers = signed_as(*s, "u1");
  r.header("content-type", "application/json");
  r.body = R"({"intent_id":"i-1","prompt":"body-secret"})";
  // The third header is the authorization, and 7 is the length of "Bearer " with its space.
  const std::string token = r.headers[2].second.substr(7);
  auto got = quorvella_test::await(rt.executor(), client.send(r));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().status, 202);
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].body, r.body);
  // Without this flag the test would also pass if nothing were logged at all.
  bool logged = false;
  for (const auto& line : logs.lines()) {
    logged = logged || line.find("/v1/generations") != std::string::npos;
    EXPECT_EQ(line.find("body-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("query-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Local, AServerWithAFolderKeepsWhatWasAskedButNoBody) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir / "server";
  auto s = started(o);
  ASSERT_TRUE(s);
  auto got = press(*s, "/v1/generations", R"({"intent_id":"i-1","prompt":"a long upload stands here"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().status, 202);
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].path, "/v1/generations");
  // Only the body is dropped: path and count stay. A server without a folder keeps the body, as
  // the log test above checks.
  EXPECT_EQ(s->requests()[0].body, "");
  EXPECT_EQ(s->count("POST", "/v1/generations"), 1u);
}

TEST_F(Local, AScriptStandsInFrontOfTheChecksAndItsLastRepeats) {
  auto s = started();
  ASSERT_TRUE(s);
  // Two scripted answers serve three requests: 502, then 200, then the last one again. The
  // requests carry no token, so any answer other than 401 shows that the script comes before the
  // checks.
  s->script("GET", "/v1/pull/user", {Knob::text(502, "<html>proxy</html>", "text/html"), Knob::json(200, R"({"ok":1})")});
  for (int status : {502, 200, 200}) {
    auto got = get(s->plain_base() + "/v1/pull/user?since=0");
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value().status, status);
  }
  // An empty list takes the script away, and the route's own checks answer again with 401.
  s->script("GET", "/v1/pull/user", {});
  auto back = get(s->plain_base() + "/v1/pull/user");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().status, 401);
  // The query is recorded apart from the path, so a script or a count for the path applies
  // whatever the query says.
  EXPECT_EQ(s->requests()[0].query, "since=0");
}

// What one connection to the plain port answers to `bytes`: its status line, or "" when it
// closed without one.
std::string status_line_for(const Server& s, const std::string& bytes) {
  // A plain socket is used because these bytes must arrive exactly as written, malformed or
  // incomplete.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(s.port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each read waits at most 10 seconds, so a server that neither answers nor closes fails the
  // comparison instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // A failed connection leaves the text empty, like a close without an answer. MSG_NOSIGNAL
  // matters because the server may close early: without it, sending then could end the test
  // process with SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char chunk[4096];
    // Reads until the server closes, an error occurs or the time runs out, so a status sent just
    // before the close is still collected.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST_F(Local, MalformedOrOversizedRequestsGetTheirStatusBeforeTheConnectionCloses) {
  auto s = started();
  ASSERT_TRUE(s);
  const std::string head = "POST /v1/mutate HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string many = "GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A thousand short headers come to about 10 KB, roughly half the size of the single big header
  // below, so this case tries many small fields instead of one large one.
  for (int i = 0; i < 1000; ++i) many += "x-" + std::to_string(i) + ": y\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  // The length cases send no body: 67108865 is 64 × 1024 × 1024 + 1, and the answer must come from
  // the declared length alone. The NUL cases pass their sizes, 29 and 38, because a string built
  // from a plain literal would end at the NUL. The chunk size is a 1 and sixteen zeros in
  // hexadecimal, which is 2^64, one more than 64 bits can hold.
  const std::vector<Case> cases{
      {"a body past 64 MiB", head + "Content-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a length of 10^15", head + "Content-Length: 1000000000000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a header of 20 KiB", "GET /v1/version HTTP/1.1\r\nx-big: " + std::string(20 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a thousand headers", many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a NUL in the target", std::string("GET /v1/ver\0sion HTTP/1.1\r\n\r\n", 29), "HTTP/1.1 400 Bad Request"},
      {"a NUL in a header", std::string("GET /v1/version HTTP/1.1\r\nx-a: b\0c\r\n\r\n", 38), "HTTP/1.1 400 Bad Request"},
      {"a garbage request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a chunk of 2^64 bytes", head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_line_for(*s, c.bytes), c.status) << c.name;
  // The server still answers after all of them.
  auto got = get(s->plain_base() + "/v1/version");
  // Any answer will do here: what counts is that the server survived the bad requests, not what
  // this route says to a caller without headers.
  ASSERT_TRUE(got);
  EXPECT_NE(got.value().status, 0);
}

}  // namespace

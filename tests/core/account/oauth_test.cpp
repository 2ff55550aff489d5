// The browser sign-in's values and its loopback listener, the real one on 127.0.0.1, spoken to in
// raw HTTP so every header is the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <set>
#include <thread>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/account/loopback.hpp"
#include "core/account/oauth.hpp"

namespace {

namespace oauth = quorvella_core::account::oauth;
using namespace std::chrono_literals;

// The verifier and its challenge are RFC 7636's own example pair, so challenge_of is checked
// against an outside value. The pair made by pkce() can then be checked with challenge_of itself.
TEST(OAuthValues, TheChallengeIsRfc7636sS256) {
  EXPECT_EQ(oauth::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const oauth::Pkce p = oauth::pkce();
  // Thirty-two bytes are 256 bits, and at six bits a character in unpadded base64url that rounds
  // up from 42.67 to 43 characters. It is also the shortest verifier the standard allows.
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge, oauth::challenge_of(p.verifier));
}

TEST(OAuthValues, RandomTokensAreUrlSafe) {
  auto url_safe = [](const std::string& t) {
    // A size of 43 means there is no '=' padding. The cast matters because isalnum is undefined
    // for a negative char.
    return t.size() == 43 && std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = oauth::random(32);
    EXPECT_TRUE(url_safe(t)) << t;
    seen.insert(t);
  }
  // A repeated token would collapse in the set and leave fewer than fifty.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(oauth::random(0), "");
  // 600 bytes divide evenly by three, so the text is 600 / 3 * 4 = 800 characters with no partial
  // group at the end.
  EXPECT_EQ(oauth::random(600).size(), 800u);  // past getentropy's 256 bytes a call
}

TEST(OAuthValues, Same) {
  EXPECT_TRUE(oauth::same("", ""));
  EXPECT_TRUE(oauth::same("abc", "abc"));
  EXPECT_FALSE(oauth::same("abc", "abd"));
  // A prefix isn't a match, whichever side is the shorter one.
  EXPECT_FALSE(oauth::same("abc", "ab"));
  EXPECT_FALSE(oauth::same("", "a"));
}

TEST(OAuthValues, TheAuthorizationAddress) {
  // The expected text fixes the order of the parameters and their encoding. Spaces in the scope
  // are %20 and not '+', and the client id's '-' and '.' are escaped, while the challenge goes in
  // as it is because base64url needs no escaping.
  const std::string base =
      "https://accounts.example/o/auth?client_id=my%2Dapp%2Eid&redirect_uri=http%3A%2F%2F127%2E0%2E0%2E1%3A5123%2Fcb"
      "&response_type=code&scope=openid%20email%20profile&code_challenge=CH-_&code_challenge_method=S256&state=ST"
      "&nonce=NO&prompt=select_account";
  EXPECT_EQ(oauth::authorize_url("https://accounts.example/o/auth", "my-app.id", "http://127.0.0.1:5123/cb", "CH-_",
                                 "ST", "NO", std::nullopt),
            base);
  // With a hint the address is the same up to its end and login_hint comes last. The 'ä' is two
  // bytes in UTF-8, so it turns into two escapes, %C3%A4.
  EXPECT_EQ(oauth::authorize_url("https://accounts.example/o/auth", "my-app.id", "http://127.0.0.1:5123/cb", "CH-_",
                                 "ST", "NO", std::string("ada.b+c@exämple.com")),
            base + "&login_hint=ada%2Eb%2Bc%40ex%C3%A4mple%2Ecom");
  // Letters and digits alone pass through. The four marks that URLs leave unreserved, '-', '_',
  // '.' and '~', are escaped as well, which is still valid and decodes to the same text.
  EXPECT_EQ(oauth::percent_encode("aZ09-_.~ /"), "aZ09%2D%5F%2E%7E%20%2F");
}

// One request written as given, the whole answer read until the server closes.
struct Raw {
  // Stays 0 when the connection is refused or the answer is too short to hold a status, so a test
  // can tell "nobody answered" from an HTTP error.
  int status = 0;
  std::string head;
  std::string body;
};

Raw raw(std::uint16_t port, const std::string& request, const char* address = "127.0.0.1") {
  Raw out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  // A refused connection returns the untouched Raw, with status 0 and both texts empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return out;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // recv gives 0 once the server closes and -1 on an error, and either ends the loop. With a
  // connection kept open this would block, which is why the requests ask for "Connection: close".
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = got.find("\r\n\r\n");
  // Without a blank line split is npos, so the head takes the whole answer and the body stays
  // empty.
  out.head = got.substr(0, split);
  out.body = split == std::string::npos ? std::string() : got.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and takes three characters, so more than 12
  // bytes are needed before it can be read.
  if (got.size() > 12) out.status = std::stoi(got.substr(9, 3));
  return out;
}

std::string get(const std::string& target, const std::optional<std::string>& host, const std::string& method = "GET") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  // nullopt leaves the Host line out altogether, which is a different request from one with an
  // empty host.
  if (host) r += "Host: " + *host + "\r\n";
  return r + "Connection: close\r\n\r\n";
}

// Each test gets a listener of its own, expecting the state "the-state" and waiting at most 2 s
// for the reply to a code it has handed over.
class Loopback : public ::testing::Test {
 protected:
  Loopback() : loop(oauth::listen("the-state", 2s).value()) {}
  std::string host() const { return "127.0.0.1:" + std::to_string(loop.port()); }
  Raw at(const std::string& target) { return raw(loop.port(), get(target, host())); }
  // Compares the whole body, so an answer that let slip why it was refused would fail here.
  bool neutral(const Raw& r) const { return r.body == oauth::page(true); }

  oauth::Loopback loop;
};

TEST_F(Loopback, TheHostMustBeExactlyItsOwn) {
  EXPECT_EQ(loop.redirect_uri(), "http://" + host() + "/cb");
  // State and code are both right, so the Host header is the one thing that can get these requests
  // refused.
  const std::string cb = "/cb?state=the-state&code=c";
  for (const std::optional<std::string>& h : std::vector<std::optional<std::string>>{
           "localhost:" + std::to_string(loop.port()), "127.0.0.1:" + std::to_string(loop.port() + 1), std::nullopt,
           "127.0.0.1:" + std::to_string(loop.port()) + "\x01", "127.0.0.1"}) {
    const Raw r = raw(loop.port(), get(cb, h));
    EXPECT_EQ(r.status, 400) << h.value_or("(none)");
    EXPECT_TRUE(neutral(r)) << h.value_or("(none)");
  }
  // Status and page could be right while the code was still handed over, so the queue is checked
  // too.
  EXPECT_FALSE(loop.hits().take());
}

TEST_F(Loopback, AWrongStateIsAnsweredNeutrallyAndKeepsTheHandOver) {
  // "the-statf" has the right length and differs in its last character, "the-stat" is a mere
  // prefix, and the others carry an empty state or none.
  for (const char* target : {"/cb", "/cb?code=c", "/cb?state=the-statf&code=c", "/cb?state=the-stat&code=c",
                             "/cb?state=&error=x"}) {
    const Raw r = at(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(neutral(r)) << target;
  }
  // Nothing was handed over, and the valid request below shows that the single hand-over wasn't
  // used up either.
  EXPECT_FALSE(loop.hits().take());
  // A repeated key counts with its last value.
  std::future<Raw> browser = std::async(std::launch::async, [&] { return at("/cb?state=x&state=the-state&code=c1"); });
  std::optional<oauth::Hit> hit;
  // The browser's request is held open until the reply is set, so it runs on a thread of its own
  // while this one polls, 500 times 10 ms or about 5 s at most.
  for (int i = 0; i < 500 && !hit; ++i, std::this_thread::sleep_for(10ms)) hit = loop.hits().take();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->code, "c1");
  // This releases the waiting request. It has to come before browser.get(), or the listener's 2 s
  // would run out and the neutral page would be sent.
  hit->reply.set_value(oauth::Page::signed_in);
  const Raw r = browser.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, oauth::page(false));
  EXPECT_NE(r.body.find("<h1>You're signed in</h1>"), std::string::npos);
}

TEST_F(Loopback, AnErrorReportIsOneHitAndAnsweredAtOnce) {
  // With both an error and a code present the error counts. The answer arrives before anyone takes
  // the hit, so an error doesn't wait for a reply as a code does.
  const Raw r = at("/cb?state=the-state&error=access_denied&code=c");
  EXPECT_TRUE(neutral(r));
  auto hit = loop.hits().take();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, oauth::Hit::Kind::error);
  // The one hand-over is spent, so a second error and even a valid code get the neutral page and
  // leave nothing in the queue.
  EXPECT_TRUE(neutral(at("/cb?state=the-state&error=again")));
  EXPECT_TRUE(neutral(at("/cb?state=the-state&code=late")));
  EXPECT_FALSE(loop.hits().take());
}

TEST_F(Loopback, CodesOfOneTo2048Bytes) {
  // Lengths 0 and 2049 lie just outside the range. They are dropped without using up the
  // hand-over, since the code of 2048 bytes still gets through afterwards.
  EXPECT_TRUE(neutral(at("/cb?state=the-state&code=")));
  EXPECT_TRUE(neutral(at("/cb?state=the-state&code=" + std::string(2049, 'a'))));
  EXPECT_FALSE(loop.hits().take());
  std::future<Raw> browser =
      std::async(std::launch::async, [&] { return at("/cb?state=the-state&code=" + std::string(2048, 'a')); });
  std::optional<oauth::Hit> hit;
  for (int i = 0; i < 500 && !hit; ++i, std::this_thread::sleep_for(10ms)) hit = loop.hits().take();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->code.size(), 2048u);
  hit.reset();  // dropped without a reply: the neutral page
  EXPECT_TRUE(neutral(browser.get()));
}

TEST_F(Loopback, TwoAtOnceHandOverOnceAndTheReplyWaitEnds) {
  auto one = std::async(std::launch::async, [&] { return at("/cb?state=the-state&code=a"); });
  auto two = std::async(std::launch::async, [&] { return at("/cb?state=the-state&code=b"); });
  // Neither is answered a reply: the one that handed over waits its 2 s, the other not at all.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(neutral(one.get()));
  EXPECT_TRUE(neutral(two.get()));
  // The clock is read after both requests were launched, so the 2 s wait may have begun slightly
  // earlier. The 100 ms of slack covers that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  // The hit can still be taken after its browser has been answered. Whether it holds "a" or "b"
  // depends on which request came first, so the code isn't checked.
  std::optional<oauth::Hit> hit = loop.hits().take();
  ASSERT_TRUE(hit);
  EXPECT_FALSE(loop.hits().take());
}

TEST_F(Loopback, OtherMethodsAndPathsAndTheirHeaders) {
  // The right path with the wrong method is 405, even with a valid state and code. The DELETE to
  // "/x" below is 404, so the path is judged before the method.
  const Raw post = raw(loop.port(), "POST /cb?state=the-state&code=c HTTP/1.1\r\nHost: " + host() +
                                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  for (const char* target : {"/favicon.ico", "/", "/cb/more"}) {
    const Raw r = at(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_TRUE(neutral(r)) << target;
  }
  EXPECT_EQ(raw(loop.port(), get("/x", host(), "DELETE")).status, 404);
  // A request line the framework can't read gets its answer, with the headers all the same.
  const Raw broken = raw(loop.port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(broken.status, 400);
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Header names may come in any case, so everything is lowered before the search, the policy's
  // base64 hash included. The next test compares the policy with its case intact. The leading line
  // break makes sure a match begins a header line.
  const std::string policy = lower("\r\ncontent-security-policy: " + oauth::content_security_policy());
  for (const Raw& r : {post, at("/favicon.ico"), at("/cb?state=the-state&code="), broken}) {
    const std::string head = lower(r.head);
    EXPECT_NE(head.find("\r\ncache-control: no-store"), std::string::npos) << r.head;
    EXPECT_NE(head.find("\r\nreferrer-policy: no-referrer"), std::string::npos) << r.head;
    EXPECT_NE(head.find(policy), std::string::npos) << r.head;
    // Searching again from one past the first match finds a second Cache-Control header, and there
    // must be none.
    EXPECT_EQ(head.find("\r\ncache-control:", head.find("\r\ncache-control:") + 1), std::string::npos) << r.head;
  }
  EXPECT_NE(lower(at("/cb").head).find("content-type: text/html; charset=utf-8"), std::string::npos);
}

TEST_F(Loopback, ThePolicyHashesTheStyleElementByteForByte) {
  const std::string page = oauth::page(true);
  const std::size_t open = page.find("<style>");
  const std::size_t close = page.find("</style>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // The 7 is the length of "<style>". A browser hashes exactly the text between the tags, so a
  // single added space or newline would make it reject the style.
  const std::string style = page.substr(open + 7, close - open - 7);
  EXPECT_EQ(style, oauth::page_style());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), d);
  const std::string hash = quorvella_base::base64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  // Thirty-two bytes make eleven groups of four characters, the last one padded, so 44. This is
  // standard padded base64, not the url-safe kind the tokens use.
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(oauth::content_security_policy(), "default-src 'none'; style-src 'sha256-" + hash + "'");
  EXPECT_EQ(page,
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quorvella</title><meta "
            "name=\"viewport\" content=\"width=device-width\"><style>" +
                style +
                "</style></head><body><main><h1>Quorvella</h1><p>You can close this tab and go back to "
                "Quorvella.</p></main></body></html>");
}

TEST_F(Loopback, OnlyTheLoopbackAddressAndOnlyWhileItLives) {
  EXPECT_EQ(raw(loop.port(), get("/cb", "127.0.0.2:" + std::to_string(loop.port())), "127.0.0.2").status, 0);
  // The port is copied first because loop is moved from next. The object it moves into dies at the
  // end of its block and takes the listener with it.
  const std::uint16_t port = loop.port();
  { oauth::Loopback gone = std::move(loop); }
  EXPECT_EQ(raw(port, get("/cb", "127.0.0.1:" + std::to_string(port))).status, 0);
}

}  // namespace

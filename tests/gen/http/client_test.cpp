/*
 * Runs the HTTP client against local fake servers and pins what its callers can rely on. The
 * coroutine from send() runs on the runtime's executor while the test thread blocks until it ends.
 * An answer that arrives counts as success even with a status such as 302; errors stand for
 * refused requests, failed connections, time-outs, oversized or cut-off bodies and a sink that
 * stops. The fake server records what reached it, which is how the tests tell a request refused
 * beforehand from one that failed after sending.
 */
#include "gen/http/client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/support/await.hpp"

namespace {

namespace http = quorvella_gen::http;
using namespace std::chrono_literals;
using quorvella_test::Scripted;
using quorvella_test::await;
using quorvella_test::FakeFal;
using quorvella_test::RawListener;

struct HttpClient : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  http::Client client{rt.executor()};

  // Takes the request by value, so a test can alter its own copy and send it again, as the
  // streaming test does with a second sink.
  quorvella_gen::Result<http::Response> send(http::Request r) { return await(rt.executor(), client.send(std::move(r))); }
};

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeFal fal;
  Scripted a = Scripted::json(201, R"({"ok":true})");
  // The spaces around the value must be gone when it is read, and the lookups below show that
  // header names match in any case.
  a.headers = {{"X-Thing", "  spaced  "}};
  fal.script("POST", "/things", {a});
  http::Request r;
  r.method = "POST";
  r.url = fal.base() + "/things?x=1&y=two";
  r.header("Content-Type", "application/json").header("X-Mine", "yes");
  r.body = R"({"a":1})";
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got.value().status, 201);
  EXPECT_EQ(got.value().body, R"({"ok":true})");
  EXPECT_EQ(got.value().header("x-thing"), "spaced");
  EXPECT_EQ(got.value().header("X-THING"), "spaced");
  auto seen = fal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/things");
  EXPECT_EQ(seen[0].query, "x=1&y=two");
  EXPECT_EQ(seen[0].header("x-mine"), "yes");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // An Expect header would ask the server for an interim reply before the body is sent; none may
  // be added on the client's own account.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClient, PutWithoutBodySendsNothingAndNoFormType) {
  FakeFal fal;
  fal.script("PUT", "/x", {Scripted::json(200, "{}")});
  http::Request r;
  r.method = "PUT";
  r.url = fal.base() + "/x";
  ASSERT_TRUE(send(r));
  auto seen = fal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "");
  // An explicit zero length tells the server that the body is empty, so it has nothing to wait
  // for.
  EXPECT_EQ(seen[0].header("content-length"), "0");
  EXPECT_FALSE(seen[0].header("content-type"));
}

TEST_F(HttpClient, AHeldAnswerEndsAtTheTimeOut) {
  FakeFal fal;
  Scripted slow = Scripted::json(200, "{}");
  // The server holds its answer for 5 s and the request allows 300 ms. Ending within 3 s therefore
  // shows that the time-out, not the answer, ended the wait; the lower bound of 250 ms leaves room
  // for coarse timers.
  slow.delay = 5s;
  fal.script("GET", "/slow", {slow});
  http::Request r;
  r.url = fal.base() + "/slow";
  r.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto got = send(r);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_FALSE(http::no_connection(got.error()));  // it was sent
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// The two failures matter differently to a caller who wants to try again: without a connection the
// server can't have acted on the request, but after a reset it may have.
TEST_F(HttpClient, ARefusedPortIsNoConnectionAndAResetAfterTheSendIsNot) {
  http::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(quorvella_test::closed_port()) + "/x";
  auto a = send(refused);
  ASSERT_FALSE(a);
  const auto& ea = std::get<quorvella_base::HttpError>(a.error().payload());
  EXPECT_TRUE(http::no_connection(ea));
  // Status 0 means that no answer came, so there is no HTTP status to report.
  EXPECT_EQ(ea.status, 0);
  EXPECT_TRUE(ea.message.starts_with("no connection to http://127.0.0.1:")) << ea.message;

  RawListener raw({{RawListener::Step::Kind::reset_after_read, {}}});
  http::Request reset;
  reset.url = raw.base() + "/x";
  auto b = send(reset);
  ASSERT_FALSE(b);
  EXPECT_FALSE(http::no_connection(b.error()));
  // Shows that the connection was really made, which is what sets this failure apart from the
  // closed port above.
  EXPECT_GE(raw.accepted(), 1u);
}

TEST_F(HttpClient, OnlyHttpAndHttpsAreFetchedAndRedirectsAreAnswers) {
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,hi", "not a url"}) {
    http::Request r;
    r.url = url;
    auto got = send(r);
    EXPECT_FALSE(got) << url;
  }
  FakeFal fal;
  // The redirect points at a scheme the client refuses to fetch. The 302 comes back as the answer
  // and the server sees a single request, so the Location wasn't followed.
  Scripted moved = Scripted::json(302, "");
  moved.headers = {{"Location", "file:///etc/passwd"}};
  fal.script("GET", "/moved", {moved});
  http::Request r;
  r.url = fal.base() + "/moved";
  auto got = send(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().status, 302);
  EXPECT_EQ(fal.requests().size(), 1u);
}

TEST_F(HttpClient, ControlCharactersInHeadersAreRefusedUnsent) {
  FakeFal fal;
  http::Request r;
  r.url = fal.base() + "/x";
  // A line break inside a value would end this header on the wire and start another, so the
  // request has to fail before it reaches the server.
  r.header("X-Key", "abc\r\nX-Injected: 1");
  auto got = send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string().find("abc"), std::string::npos);  // the value is never echoed
  EXPECT_TRUE(fal.requests().empty());
}

TEST_F(HttpClient, StreamsTheBodyInPiecesAndASinkCanStopIt) {
  FakeFal fal;
  Scripted chunked = Scripted::json(200, std::string(300'000, 'z'));
  // Pauses between the six chunks make them arrive apart. A chunk may still reach the sink in
  // several pieces, so the count below is a minimum.
  chunked.chunks = 6;
  chunked.chunk_pause = 20ms;
  fal.script("GET", "/big", {chunked});
  std::string got_body;
  int pieces = 0;
  http::Request r;
  r.url = fal.base() + "/big";
  // The sink writes to locals by reference. That works because send() blocks until the request is
  // over, so they outlive each call. With a sink set, the response's own body stays empty.
  r.sink = [&](std::string_view piece) {
    got_body.append(piece);
    ++pieces;
    return true;
  };
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got.value().body.empty());
  EXPECT_EQ(got_body, std::string(300'000, 'z'));
  EXPECT_GE(pieces, 6);

  // The same request with a sink that declines the first piece: the transfer ends as an error, not
  // as a short success.
  r.sink = [](std::string_view) { return false; };
  auto stopped = send(r);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find("receiver stopped"), std::string::npos) << stopped.error().to_string();
}

TEST_F(HttpClient, AnAnswerWithoutASinkStopsAtTheLimit) {
  FakeFal fal;
  // The answers are served in the order given, first 300,000 bytes and then 100,000. With a limit
  // of 100,000 the second is exactly at it and still passes, which also shows that the client goes
  // on working after an answer it cut off.
  fal.script("GET", "/big", {Scripted::json(200, std::string(300'000, 'z')), Scripted::json(200, std::string(100'000, 'y'))});
  http::Options options;
  options.answer_limit = 100'000;
  http::Client small(rt.executor(), options);
  http::Request r;
  r.url = fal.base() + "/big";
  auto over = await(rt.executor(), small.send(r));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "http: answer too large");
  auto at_limit = await(rt.executor(), small.send(r));
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit.value().body, std::string(100'000, 'y'));
}

TEST_F(HttpClient, ABodyShorterThanItsLengthFails) {
  FakeFal fal;
  Scripted shortened = Scripted::json(200, "{\"a\":");
  // The header promises 100 bytes but only five follow. Handing those over as a success would give
  // the caller half a JSON text.
  shortened.claimed_length = 100;
  fal.script("GET", "/short", {shortened});
  http::Request r;
  r.url = fal.base() + "/short";
  EXPECT_FALSE(send(r));
}

TEST_F(HttpClient, ManyRequestsAtOnceAllComplete) {
  FakeFal fal;
  Scripted slow = Scripted::json(200, "{}");
  slow.delay = 50ms;
  fal.script("GET", "/n", {slow});
  std::vector<std::future<std::optional<quorvella_gen::Result<http::Response>>>> out;
  for (int i = 0; i < 40; ++i) {
    http::Request r;
    r.url = fal.base() + "/n";
    // Starts every request before waiting for the first; awaiting each one here would run them one
    // after another and test nothing about load.
    out.push_back(quorvella_test::start(rt.executor(), client.send(r)));
  }
  for (auto& f : out) {
    auto got = std::move(*f.get());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got.value().status, 200);
  }
  EXPECT_EQ(fal.requests().size(), 40u);
}

// A request still out holds its coroutine, and the coroutine what it captured (a database, say):
// all of it goes when the run-time ends, instead of living on as a cycle nobody can free.
TEST(HttpClientEnd, ARequestStillOutWhenTheRunTimeEndsFreesItsCoroutine) {
  FakeFal fal;
  Scripted held = Scripted::json(200, "{}");
  held.delay = 5s;
  fal.script("GET", "/held", {held});
  // The coroutine will hold the only strong reference, so the weak pointer expires exactly when
  // the coroutine's frame is destroyed.
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> seen = captured;
  {
    quorvella_core::runtime::Runtime rt{1};
    http::Request r;
    r.url = fal.base() + "/held";
    // The lambda captures nothing and gets everything as parameters. A coroutine keeps its
    // parameters in its own frame, while captures would stay in the lambda object, which may be
    // gone when the coroutine resumes.
    auto task = [](http::Client client, http::Request r, std::shared_ptr<int>) -> boost::asio::awaitable<void> {
      (void)co_await client.send(std::move(r));
    };
    boost::asio::co_spawn(rt.executor(), task(http::Client(rt.executor()), r, std::move(captured)),
                          boost::asio::detached);
    // Waits until the server has the request, so the runtime ends while the answer is still held
    // back. The limit of ten seconds keeps a request that never arrives from hanging the test.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (fal.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fal.requests().size(), 1u);
  }
  EXPECT_TRUE(seen.expired());
}

// A status without an entry in the table gives an empty text.
TEST(HttpReason, ComesFromOurTable) {
  EXPECT_EQ(http::reason(429), "Too Many Requests");
  EXPECT_EQ(http::reason(504), "Gateway Timeout");
  EXPECT_EQ(http::reason(299), "");
}

// Scheme and host come out in lower case and a missing port is filled in, here 443 for https, so
// two spellings of the same origin compare equal. A port that is given stays as it is.
TEST(HttpOrigin, FillsThePortFromTheScheme) {
  auto a = http::origin_of("HTTPS://Queue.Example.org/a/b?c");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value(), (http::Origin{"https", "queue.example.org", 443}));
  EXPECT_EQ(http::origin_of("http://127.0.0.1:8080/x").value().port, 8080);
  EXPECT_FALSE(http::origin_of("http://a b/"));
}

}  // namespace

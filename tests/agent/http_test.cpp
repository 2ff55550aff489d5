// The HTTP client's two ways to end a request early: cancelling it from another thread, and an
// idle limit on an answer that stops coming.
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gen/http/client.hpp"
#include "tests/fakes/fake_provider.hpp"

namespace quorvella_agent_test {
namespace {

namespace asio = boost::asio;
namespace http = quorvella_gen::http;
using namespace quorvella_test;
using namespace std::chrono_literals;

// A single background thread runs the io_context for the whole test. The test body stays on the
// main thread and blocks on futures there.
class ClientEnds : public ::testing::Test {
 protected:
  // The work guard keeps io.run() from returning while no request is pending. The thread is
  // declared last, so io, work and client are already built when it starts.
  ClientEnds() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~ClientEnds() override {
    work.reset();
    io.stop();
    // The join has to come before the members go: destroying a joinable std::thread ends the
    // process.
    thread.join();
  }

  quorvella_gen::Result<http::Response> send(http::Request r) {
    // A result has no empty state, which a future's value needs.
    auto held = [](http::Client c, http::Request req) -> asio::awaitable<std::optional<quorvella_gen::Result<http::Response>>> {
      co_return co_await c.send(std::move(req));
    };
    // The client and the request travel as parameters, so they live in the coroutine's frame, not
    // on this stack. The get() below blocks, so send() has to be called off the io thread, which
    // must stay free to finish the request.
    auto done = asio::co_spawn(io, held(client, std::move(r)), asio::use_future);
    return std::move(*done.get());
  }

  http::Request post() const {
    http::Request r;
    r.method = "POST";
    r.url = fake.base() + "/v1/messages";
    r.header("x-api-key", "provider-test-key");
    r.body = "{}";
    return r;
  }

  FakeProvider fake;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  http::Client client{io.get_executor()};
  std::thread thread;
};

TEST_F(ClientEnds, CancellingARequestInFlightEndsItAndClosesItsConnection) {
  fake.script({anthropic::text({"never"}).held(20s)});
  http::Request r = post();
  http::Cancel cancel;
  // The request takes a copy and is then moved away, while the test fires its own object: the two
  // must share one state.
  r.cancel = cancel;
  std::thread stopper([&] {
    fake.wait_requests(1, 5s);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto answer = send(std::move(r));
  // Joined before the first ASSERT, which returns from the test on failure and would otherwise
  // destroy a running thread.
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(http::cancelled(answer.error())) << answer.error().to_string();
  EXPECT_FALSE(http::went_idle(answer.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(fake.wait_closed(0, 5s));
  EXPECT_TRUE(cancel.fired());

  // A switch fired before the request ends it at its start, and the client goes on serving.
  http::Request again = post();
  again.cancel = cancel;
  auto early = send(std::move(again));
  ASSERT_FALSE(early);
  EXPECT_TRUE(http::cancelled(early.error()));
  fake.script({anthropic::text({"fine"})});
  auto fine = send(post());
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine.value().status, 200);
}

TEST_F(ClientEnds, AnAnswerSilentPastItsIdleLimitFails) {
  fake.script({anthropic::text({"a", "b"}).held(10s)});
  http::Request r = post();
  r.idle = 300ms;
  auto began = std::chrono::steady_clock::now();
  auto answer = send(std::move(r));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(http::went_idle(answer.error())) << answer.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(fake.wait_closed(0, 5s));
}

TEST_F(ClientEnds, SlowButSteadyBytesStayWithinTheIdleLimit) {
  fake.script({anthropic::text({"a", "b", "c", "d", "e", "f"}).slow(120ms)});  // 1.2 s in all
  http::Request r = post();
  // The limit lies between one 120 ms gap and the 1.2 s total, so a limit measured over the whole
  // answer would fail here and one restarted by arriving bytes does not.
  r.idle = 1000ms;
  auto answer = send(std::move(r));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_NE(answer.value().body.find("message_stop"), std::string::npos);
}

}  // namespace
}  // namespace quorvella_agent_test

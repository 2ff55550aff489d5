/*
 * Checks the cancel request to fal: what is sent, when it is tried again, which answers count as
 * cancelled and which failures leave a warning. Each test makes a client whose addresses share one
 * base, waits for the cancel's bool and compares it with what the server saw and what was logged.
 * A broken connection is tried again, while an answer of any kind tested here is final.
 */
#include "core/runs/cancel.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fal = quorvella_gen::fal;
using namespace std::chrono_literals;
using quorvella_test::Scripted;
using quorvella_test::RawListener;

struct CancelAtFal : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  quorvella_test::LogCapture logs;

  fal::FalClient client_for(const std::string& base) {
    return fal::FalClient::make(rt.executor(), "fal-test-key", {base, base, base, 1s, 2s}).value();
  }
  bool cancel(const fal::FalClient& c, std::string url) {
    return quorvella_test::await(rt.executor(), quorvella_core::runs::cancel_at_fal(c, std::move(url)));
  }
  int warnings() const {
    int n = 0;
    // The prefix is matched without the reason after it, so differing causes count alike.
    for (const auto& l : logs.lines()) n += l.find("couldn't cancel at fal: ") != std::string::npos;
    return n;
  }
};

TEST_F(CancelAtFal, AQueuedRequestIsCancelledWithTheKeyAndNoBody) {
  quorvella_test::FakeFal fake;
  fake.set_request("r1", "IN_QUEUE");
  EXPECT_TRUE(cancel(client_for(fake.base()), fake.cancel_url("m/x", "r1")));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("authorization"), "Key fal-test-key");
  EXPECT_EQ(warnings(), 0);
}

TEST_F(CancelAtFal, ThreeRefusedConnectsWaitAboutNineHundredMillisecondsAndWarnOnce) {
  // A closed port refuses at once, so nearly all the time measured is waiting. Three connects have
  // two waits between them, and the upper bound shows that the tries come to an end.
  std::string base = "http://127.0.0.1:" + std::to_string(quorvella_test::closed_port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cancel(client_for(base), base + "/m/requests/r1/cancel"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(warnings(), 1);
}

TEST_F(CancelAtFal, AnotherStatusIsFalseAtOnce) {
  quorvella_test::FakeFal fake;
  EXPECT_FALSE(cancel(client_for(fake.base()), fake.cancel_url("m", "unknown")));  // 404
  // One request means the 404 was not tried again. Neither answer logs a warning, unlike a cancel
  // that never got an answer.
  EXPECT_EQ(fake.requests().size(), 1u);
  fake.set_request("done", "COMPLETED");
  EXPECT_FALSE(cancel(client_for(fake.base()), fake.cancel_url("m", "done")));  // 400
  EXPECT_EQ(warnings(), 0);
}

TEST_F(CancelAtFal, ASuccessWithoutTheRightStatusIsFalse) {
  quorvella_test::FakeFal fake;
  auto c = client_for(fake.base());
  struct Case {
    std::string body;
  } cases[] = {{R"({"status":"ALREADY_COMPLETED"})"}, {"not json"}, {""}, {R"({"status":1})"}, {"[]"},
               {R"({"status":"CANCELLATION_REQUESTED","status":"x"})"}};
  for (const auto& k : cases) {
    fake.script("PUT", "/m/requests/s/cancel", {Scripted::json(200, k.body)});
    EXPECT_FALSE(cancel(c, fake.cancel_url("m", "s"))) << k.body;
  }
  // The same path with the right body succeeds, so the refusals above came from the bodies alone.
  fake.script("PUT", "/m/requests/s/cancel", {Scripted::json(200, R"({"status":"CANCELLATION_REQUESTED"})")});
  EXPECT_TRUE(cancel(c, fake.cancel_url("m", "s")));
}

TEST_F(CancelAtFal, AResetThenAnAnswerIsTrueAfterOneWait) {
  // Written out by hand, so the length must match the body: 10 characters up to the colon, 24 for
  // the quoted status and 1 for the closing brace make 35.
  std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
                   R"({"status":"CANCELLATION_REQUESTED"})";
  RawListener raw({{RawListener::Step::Kind::reset_after_read, {}}, {RawListener::Step::Kind::answer, ok}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel(client_for(raw.base()), raw.base() + "/m/requests/r/cancel"));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows the wait after the reset, the upper one that no second wait followed.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 900ms);
  EXPECT_EQ(raw.accepted(), 2u);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(CancelAtFal, AnAddressOffTheBasesIsNeverSentTheKey) {
  quorvella_test::FakeFal fake;
  quorvella_test::FakeFal stranger;
  // The stranger holds a request that could be cancelled, so its empty request list shows that the
  // address was refused before anything was sent.
  stranger.set_request("r", "IN_QUEUE");
  EXPECT_FALSE(cancel(client_for(fake.base()), stranger.cancel_url("m", "r")));
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_EQ(warnings(), 1);
}

}  // namespace

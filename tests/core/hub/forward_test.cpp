/*
 * Sends events through a hub or channel and checks what a forwarder hands on, how it numbers
 * events, what it logs and when it ends. Some tests queue everything and destroy the sender before
 * running an io_context, which makes overflow and order exact; others use a two-thread runtime to
 * cover waiting and shutdown. The window tests share FakeEmitter, whose lock lets the test thread
 * read what was delivered on another thread. Subscribing comes before the first send, so nothing
 * is lost to a late start.
 */
#include "core/hub/forward.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/scope.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = quorvella_core::hub;
namespace ev = quorvella_core::hub::events;
namespace json = quorvella_base::json;
namespace sync = quorvella_core::sync;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_test::LogCapture;
using namespace std::chrono_literals;

const std::string missed_1 = "event subscriber fell behind and missed 1 events; asking for a resync";
const std::string panicked = "an event handler panicked; forwarding continues";

// Records what reaches the page; fails or throws for the chosen "seq" numbers.
class FakeEmitter : public hub::Emitter {
 public:
  // Both sets hold seq numbers, not ping numbers, and emit reads them without the lock, so fill
  // them before the forwarder starts.
  std::set<std::uint64_t> fail;
  std::set<std::uint64_t> throw_on;

  Result<void> emit(std::string_view event, const boost::json::value& payload) override {
    std::uint64_t seq = payload.at("seq").as_uint64();
    // Throwing and failing come before the recording, so such an event appears in neither list and
    // doesn't count towards wait_for.
    if (throw_on.count(seq) != 0) throw std::runtime_error("emitter broke");
    if (fail.count(seq) != 0) return Error::other("window gone");
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
    delivered_.push_back(json::write(payload));
    changed_.notify_all();
    return quorvella_core::success();
  }

  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // Returns false after ten seconds, so a forwarder that stalls fails the test instead of hanging
  // it. Deliveries made before the call count too, as the predicate looks at the total.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return delivered_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> delivered_;
  std::vector<std::string> names_;
};

// Doubled braces are fmt's escape for literal ones: ping(10, 1) gives
// {"type":"dev_ping","n":10,"seq":1}. Results are compared as text, so key order matters.
std::string ping(std::uint32_t n, std::uint64_t seq) {
  return fmt::format(R"({{"type":"dev_ping","n":{},"seq":{}}})", n, seq);
}

// Runs the window forwarder over what `fill` sends, then closes the hub and waits for it to end.
std::vector<std::string> forward_window(const std::shared_ptr<FakeEmitter>& emitter,
                                        const std::function<void(hub::Hub&)>& fill) {
  asio::io_context io;
  {
    // The end of this block closes the hub while io hasn't run yet, so the forwarder first looks
    // when all events are queued and the sender is gone.
    hub::Hub h;
    asio::co_spawn(io, hub::window(h.subscribe(), emitter), asio::detached);
    fill(h);
  }
  io.run();  // returns once the forwarder ended
  return emitter->delivered();
}

TEST(WindowForwarder, NumbersMessagesFromOneAndClosingEndsItQuietly) {
  LogCapture log;
  auto emitter = std::make_shared<FakeEmitter>();
  auto got = forward_window(emitter, [](hub::Hub& h) {
    h.send(ev::DevPing{10});
    h.send(hub::AppEvent::canvases("prj_1"));
    h.send(ev::Flush{});
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     ping(10, 1),
                     R"({"type":"canvas_changed","project_id":"prj_1","canvas_id":null,"revision":null,)"
                     R"("origin":null,"op_id":null,"seq":2})",
                     R"({"type":"flush","seq":3})"}));
  EXPECT_EQ(emitter->names(), (std::vector<std::string>(3, "app-event")));
  EXPECT_TRUE(log.lines().empty());
}

TEST(WindowForwarder, MissedEventsBecomeOneResyncWithTheNextSeq) {
  LogCapture log;
  auto emitter = std::make_shared<FakeEmitter>();
  auto got = forward_window(emitter, [](hub::Hub& h) {
    for (std::uint32_t n = 1; n <= 1025; ++n) h.send(ev::DevPing{n});
  });
  ASSERT_EQ(got.size(), 1025u);
  // One event too many was sent: ping 1 is lost, the resync takes seq 1, and pings 2 to 1025 get a
  // seq equal to their number.
  EXPECT_EQ(got[0], R"({"type":"resync","seq":1})");
  for (std::uint32_t n = 2; n <= 1025; ++n) ASSERT_EQ(got[n - 1], ping(n, n));
  EXPECT_EQ(log.count(missed_1), 1);
}

TEST(WindowForwarder, FailedOrThrowingDeliveryStillUsesItsSeq) {
  LogCapture log;
  auto emitter = std::make_shared<FakeEmitter>();
  emitter->fail = {2};
  emitter->throw_on = {3};
  auto got = forward_window(emitter, [](hub::Hub& h) {
    for (std::uint32_t n = 1; n <= 4; ++n) h.send(ev::DevPing{n});
  });
  // Seq 2 is refused and seq 3 throws, yet ping 4 still carries 4: a number is used up by the
  // attempt, not by success.
  EXPECT_EQ(got, (std::vector<std::string>{ping(1, 1), ping(4, 4)}));
  EXPECT_EQ(log.count(panicked), 1);
  EXPECT_EQ(log.lines().size(), 1u);  // the plain error is not logged
}

TEST(WindowForwarder, WaitsForEventsOnTheRuntimeAndEndsWhenTheHubGoes) {
  quorvella_core::runtime::Runtime rt(2);
  auto emitter = std::make_shared<FakeEmitter>();
  std::optional<hub::Hub> h(std::in_place);
  std::future<void> done = asio::co_spawn(rt.executor(), hub::window(h->subscribe(), emitter), asio::use_future);
  for (std::uint32_t n = 1; n <= 50; ++n) {
    h->send(ev::DevPing{n});
    if (n % 10 == 0) {
      ASSERT_TRUE(emitter->wait_for(n));  // let it catch up, then wait again
    }
  }
  h.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto got = emitter->delivered();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), ping(50, 50));
}

TEST(WindowForwarder, RuntimeEndingFirstDropsAWaitingForwarder) {
  hub::Hub h;
  auto emitter = std::make_shared<FakeEmitter>();
  {
    quorvella_core::runtime::Runtime rt(2);
    asio::co_spawn(rt.executor(), hub::window(h.subscribe(), emitter), asio::detached);
    h.send(ev::Flush{});
    // Waiting here proves the forwarder was running and had taken the first event before the
    // runtime ends.
    ASSERT_TRUE(emitter->wait_for(1));
  }
  h.send(ev::Flush{});  // its listener went with the run-time
  EXPECT_EQ(emitter->delivered().size(), 1u);
}

// The run manager's channel of changed runs has this shape.
struct Changed {
  std::string run_id;
  std::string project_id;
};

TEST(Forward, CallsWithNothingOnceAfterMissedMessagesAndSurvivesAThrowingHandler) {
  LogCapture log;
  asio::io_context io;
  // Declared outside the block because the handler fills it during io.run(), after the block has
  // ended.
  std::vector<std::string> calls;
  {
    auto tx = hub::channel<Changed>(4);
    auto handler = [&](std::optional<Changed> c) {
      calls.push_back(c ? c->run_id : "<none>");
      if (c && c->run_id == "run_4") throw std::runtime_error("handler broke");
    };
    asio::co_spawn(io, hub::forward(tx.subscribe(), handler), asio::detached);
    for (int n = 1; n <= 6; ++n) tx.send(Changed{fmt::format("run_{}", n), "prj_1"});
  }
  io.run();
  // Four slots and six sends drop run_1 and run_2; one empty call stands for both, ahead of the
  // oldest kept message. run_4 is listed because it was recorded before the throw.
  EXPECT_EQ(calls, (std::vector<std::string>{"<none>", "run_3", "run_4", "run_5", "run_6"}));
  EXPECT_EQ(log.count("event subscriber fell behind and missed 2 events; asking for a resync"), 1);
  EXPECT_EQ(log.count(panicked), 1);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Forward, HandlerRunsUnderTheOriginOfWhoStartedIt) {
  quorvella_core::runtime::Runtime rt(2);
  std::promise<std::optional<sync::Origin>> seen;
  std::future<void> done;
  {
    auto tx = hub::channel<Changed>(256);
    auto task = sync::scope(sync::assistant, hub::forward(tx.subscribe(), [&](std::optional<Changed>) {
                              // A promise takes one value and a second set_value would throw, so
                              // just one message is sent.
                              seen.set_value(sync::current_origin());
                            }));
    done = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    tx.send(Changed{"run_1", "prj_1"});
  }
  EXPECT_EQ(seen.get_future().get(), sync::assistant);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace

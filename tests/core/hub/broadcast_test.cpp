/*
 * Exercises the broadcast channel directly and through the hub built on it. Receivers start at the
 * moment they subscribe and read at their own pace from a ring of fixed size; one that falls
 * behind is told how many values it missed and continues with the oldest one kept. The channel
 * closes when the last copy of the sender is gone, and a receiver sees that only after reading
 * what is left.
 */
#include "core/hub/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/hub.hpp"

namespace {

using namespace std::chrono_literals;
namespace hub = quorvella_core::hub;
namespace ev = quorvella_core::hub::events;
using hub::Closed;
using hub::Lagged;

// A wrong or missing result is recorded as a failure and replaced by a default value, so std::get
// is not reached with the wrong alternative and the test can go on.
template <class T>
T value_of(const std::optional<hub::Received<T>>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r && std::holds_alternative<T>(*r));
  return r && std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
}

// Returns 0 for anything but a ping. The tests number their pings from 1, so 0 cannot match an
// expected value.
std::uint32_t ping_of(const std::optional<hub::Received<hub::AppEvent>>& r) {
  if (!r || !std::holds_alternative<hub::AppEvent>(*r)) {
    ADD_FAILURE() << "no event";
    return 0;
  }
  const auto* ping = std::get<hub::AppEvent>(*r).get_if<ev::DevPing>();
  return ping ? ping->n : 0;
}

TEST(Hub, SendWithoutListenersIsDroppedAndLateListenersStartAfterIt) {
  hub::Hub h;
  h.send(ev::DevPing{1});  // nobody listens: nothing happens
  auto early = h.subscribe();
  h.send(ev::DevPing{2});
  auto late = h.subscribe();
  h.send(ev::DevPing{3});

  EXPECT_EQ(ping_of(early.try_recv()), 2u);
  EXPECT_EQ(ping_of(early.try_recv()), 3u);
  EXPECT_FALSE(early.try_recv());
  EXPECT_EQ(ping_of(late.try_recv()), 3u);
  EXPECT_FALSE(late.try_recv());
}

TEST(Hub, ListenerThatReadsNothingMissesTheOldestAndKeepsTheLast1024InOrder) {
  hub::Hub h;
  auto idle = h.subscribe();
  auto reader = h.subscribe();
  // One more event than the ring of 1024 holds: the unread listener loses number 1, is told
  // Lagged{1}, and then reads 2 to 1025.
  for (std::uint32_t n = 1; n <= 1025; ++n) {
    h.send(ev::DevPing{n});
    if (n <= 10) {
      EXPECT_EQ(ping_of(reader.try_recv()), n);  // a listener that keeps up loses nothing
    }
  }
  auto first = idle.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Lagged>(*first), Lagged{1});
  for (std::uint32_t n = 2; n <= 1025; ++n) ASSERT_EQ(ping_of(idle.try_recv()), n);
  EXPECT_FALSE(idle.try_recv());
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterTheRestIsRead) {
  std::optional<hub::Sender<int>> tx = hub::channel<int>(4);
  auto rx = tx->subscribe();
  tx->send(1);
  {
    hub::Sender<int> copy = *tx;  // a copy is another sending end
    // The channel stays open here because the copy still sends. It closes at the end of the block,
    // where the copy goes, with the value 2 still unread.
    tx.reset();
    copy.send(2);
    EXPECT_EQ(value_of(rx.try_recv()), 1);
  }
  EXPECT_EQ(value_of(rx.try_recv()), 2);
  EXPECT_EQ(rx.try_recv(), hub::Received<int>(Closed{}));
  EXPECT_EQ(rx.recv(), hub::Received<int>(Closed{}));  // stays closed
}

TEST(Broadcast, DroppedReceiverFreesItsPlaceAndEachReceiverGetsItsOwnCopy) {
  auto tx = hub::channel<std::string>(4);
  auto a = tx.subscribe();
  {
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.send("shared");
    // Changed in place where b received it, and taken from there: a's copy stays as sent.
    auto got = b.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<std::string>(*got));
    std::string& mine = std::get<std::string>(*got);
    mine += " changed";
    std::string taken = std::move(mine);
    EXPECT_EQ(taken, "shared changed");
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(value_of(a.try_recv()), "shared");
}

TEST(Broadcast, BlockingReceiveWakesOnSendAndOnClose) {
  std::optional<hub::Sender<int>> tx = hub::channel<int>(4);
  auto rx = tx->subscribe();
  // The pauses give the main thread time to be blocked in recv before the value and before the
  // close, so both have to wake it.
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    tx->send(7);
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), hub::Received<int>(7));
  EXPECT_EQ(rx.recv(), hub::Received<int>(Closed{}));
  sender.join();
}

// Many senders, receivers that read at their own pace through a small ring: nothing is seen
// twice or out of a sender's order, and what a receiver got plus what it was told it missed is
// everything that was sent.
TEST(Broadcast, ConcurrentSendersAndSlowReceiversLoseOnlyWhatTheyAreTold) {
  constexpr int senders = 4;
  constexpr int per_sender = 20000;
  struct Item {
    int sender = 0;
    int n = 0;
  };
  std::optional<hub::Sender<Item>> tx = hub::channel<Item>(8);
  std::vector<hub::Receiver<Item>> receivers;
  // All receivers subscribe before a writer starts; one that joined later would not be told about
  // earlier items and its total would fall short.
  for (int i = 0; i < 3; ++i) receivers.push_back(tx->subscribe());

  std::atomic<bool> ok = true;
  std::vector<std::uint64_t> totals(receivers.size());
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    readers.emplace_back([&, r] {
      // Starting at -1 lets item 0 pass the check for strictly rising numbers. Gaps are allowed,
      // since lost items are counted through Lagged.
      std::vector<int> last(senders, -1);
      std::uint64_t total = 0;
      for (;;) {
        hub::Received<Item> got = receivers[r].recv();
        if (auto* item = std::get_if<Item>(&got)) {
          if (item->n <= last[item->sender]) ok = false;
          last[item->sender] = item->n;
          ++total;
          if (r == 0 && total % 64 == 0) std::this_thread::yield();  // one slower reader
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
          if (lag->missed == 0) ok = false;
          total += lag->missed;
        } else {
          break;
        }
      }
      totals[r] = total;
    });
  }
  std::vector<std::thread> writers;
  for (int s = 0; s < senders; ++s) {
    // Each writer owns a copy of the sender, which is gone once its thread has been joined.
    writers.emplace_back([&, s, out = *tx] {
      for (int n = 0; n < per_sender; ++n) out.send(Item{s, n});
    });
  }
  for (auto& w : writers) w.join();
  // Must come before joining the readers: they leave their loop only on Closed, and while this
  // last sender lived they would wait forever.
  tx.reset();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(ok);
  // Read and missed items together make 4 * 20000 = 80000 for every receiver, however they are
  // divided between the two.
  for (std::uint64_t total : totals) EXPECT_EQ(total, std::uint64_t{senders} * per_sender);
}

}  // namespace

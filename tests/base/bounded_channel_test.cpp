/*
 * A queue of limited size carries values from cloneable senders to one receiver, and these tests
 * fix what each end sees when the queue is full or the other end goes away. A failed send gives
 * back its reason and its value, so the caller can offer the value again. A receive drains what is
 * queued before it reports that the senders are gone. Where a thread should block, 50 ms without a
 * result counts as blocked.
 */
#include "base/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, KeepsOrderAndHoldsAtMostItsCapacity) {
  auto [tx, rx] = make_bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send_for(i, 10ms));
  auto full = tx.send_for(99, 10ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendError<int>::Reason::TimedOut);
  EXPECT_EQ(full.error().value, 99);  // handed back whole
  // With a sender still open, the loop below would wait for a fourth value and never end.
  tx.close();
  std::vector<int> got;
  while (auto v = rx.receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// One value fits with no receiver waiting for it, and the second times out.
TEST(BoundedChannel, CapacityZeroCountsAsOne) {
  auto [tx, rx] = make_bounded_channel<int>(0);
  EXPECT_TRUE(tx.send_for(1, 10ms));
  EXPECT_FALSE(tx.send_for(2, 10ms));
}

TEST(BoundedChannel, ValuesMoveWithoutCopies) {
  auto [tx, rx] = make_bounded_channel<std::unique_ptr<std::vector<int>>>(2);
  auto value = std::make_unique<std::vector<int>>(1000, 7);
  // The address is noted before the move; finding it again at the far end shows the same buffer
  // arrived.
  const int* data = value->data();
  ASSERT_TRUE(tx.send(std::move(value)));
  auto got = rx.receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data(), data);
}

TEST(BoundedChannel, ClosingTheReceiverWakesABlockedSenderAndGivesItsValueBack) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, SendError<int>::Reason::Closed);
  EXPECT_EQ(result.error().value, 2);
  // Later sends fail at once, timed or not.
  auto timed = tx.send_for(3, 1h);
  // A send that waited out its limit would have held the test for an hour.
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().reason, SendError<int>::Reason::Closed);
}

TEST(BoundedChannel, DestroyingTheLastSenderEndsTheReceiverAfterTheQueuedValues) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  auto second = tx.clone();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  { auto gone = std::move(tx); }
  auto waiting = std::async(std::launch::async, [&rx] {
    std::vector<int> got;
    while (auto v = rx.receive()) got.push_back(*v);
    return got;
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // one sender is left
  second.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::vector<int>{1, 2}));
}

// Many senders, some giving up on time-outs and offering again, one slow receiver that stops
// early: every value arrives at most once, none is lost before the stop, and every sender ends.
TEST(BoundedChannel, StressManySendersWithTimeoutsAndAnEarlyClose) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 2000;
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::atomic<int> timeouts{0};
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &timeouts, &closed_seen, sender = tx.clone()]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        // Each sender numbers its values in its own block of 2000, so dividing gives the sender
        // back: item 5 of sender 3 is 6005, and 6005 / 2000 is 3.
        int value = s * kPerSender + i;
        for (;;) {
          auto sent = (i % 3 == 0) ? sender.send(std::move(value)) : sender.send_for(std::move(value), 1ms);
          if (sent) break;
          if (sent.error().reason == SendError<int>::Reason::Closed) {
            ++closed_seen;
            return;
          }
          ++timeouts;
          // The value was moved into the failed send, so it must be taken back before the next
          // try.
          value = sent.error().value;
        }
      }
    });
  }
  // From here only the clones inside the threads keep the sending side open.
  tx.close();

  std::set<int> seen;
  std::vector<int> last(kSenders, -1);
  // Half of the 16000 values, so the close comes while senders still have work left.
  const int stop_after = kSenders * kPerSender / 2;
  while (static_cast<int>(seen.size()) < stop_after) {
    auto v = rx.receive();
    ASSERT_TRUE(v);
    ASSERT_TRUE(seen.insert(*v).second) << "value " << *v << " arrived twice";
    const int sender = *v / kPerSender;
    ASSERT_GT(*v, last[sender]) << "values of one sender out of order";
    last[sender] = *v;
    if (seen.size() % 97 == 0) std::this_thread::sleep_for(100us);
  }
  rx.close();  // senders still sending, some blocked, must all end now
  for (auto& t : senders) t.join();
  EXPECT_GT(timeouts.load(), 0);
  EXPECT_GT(closed_seen.load(), 0);
}

}  // namespace
}  // namespace kestrel

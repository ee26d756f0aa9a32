/*
 * Pins down how a channel's sender and receiver handles behave when they are copied, moved and
 * dropped. Copies share one queue, and a side counts as gone only when its last handle is. The
 * tests steer shutdown that way: with no sender left, recv hands out what remains and then returns
 * nullopt, and with no receiver left, sending returns false.
 */
#include "lib/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace engine {
namespace {

TEST(Channel, KeepsOrderAndEndsWhenEverySenderIsGoneAndDrained) {
  auto [tx, rx] = make_channel<int>();
  {
    // Dropping this copy must not close the channel, since tx still sends 3 afterwards.
    Sender<int> second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
  }
  EXPECT_TRUE(tx.send(3));
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnlyWhenEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  Receiver<int> second = rx;
  rx.reset();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(second.try_recv(), 1);
  second.reset();
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ManySendersAndReceiversDeliverEachValueExactlyOnce) {
  constexpr int kSenders = 4, kPerSender = 10000, kReceivers = 3;
  auto [tx, rx] = make_channel<int>();
  // One counter per value: sender 2 sends 20000 to 29999, so no two senders share a slot.
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([rx = rx, &seen] {
      while (auto v = rx.recv()) seen[*v].fetch_add(1);
    });
  }
  rx.reset();
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([tx = tx, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
    });
  }
  // The receiver loops end only when no sender is left; keeping this one would hang the joins.
  tx.reset();
  for (auto& t : threads) t.join();
  for (auto& count : seen) EXPECT_EQ(count.load(), 1);
}

TEST(Channel, ReceiverWaitsForALateSend) {
  auto [tx, rx] = make_channel<int>();
  // The thread takes the only sender, so its end closes the channel and the last recv returns
  // nullopt.
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(7);
  });
  EXPECT_EQ(rx.recv(), 7);
  sender.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ValuesSentWithoutWakingArriveInOrderWithTheNextWakingSendOrTheClose) {
  auto [tx, rx] = make_channel<int>();
  std::vector<int> received;
  std::thread receiver([rx = std::move(rx), &received] {
    while (auto v = rx.recv()) received.push_back(*v);
  });
  EXPECT_TRUE(tx.send_without_waking(1));
  EXPECT_TRUE(tx.send_without_waking(2));
  EXPECT_TRUE(tx.send(3));
  EXPECT_TRUE(tx.send_without_waking(4));
  tx.reset();  // the close wakes the receiver for the last one
  receiver.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));

  auto [orphan, gone] = make_channel<int>();
  gone.reset();
  EXPECT_FALSE(orphan.send_without_waking(5));
}

}  // namespace
}  // namespace engine

/*
 * Drives a bounded queue that can be closed, first from a single thread to pin down capacity,
 * order and the results of the non-blocking calls, then with threads that block or compete. Close
 * ends a receiver's loop: values already queued still come out, and after them Receive returns an
 * empty optional. The threaded tests close the channel and join their threads before the final
 * checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/channel.h"

using framework::Channel;

namespace {

TEST(Channel, TryVariantsRespectCapacityAndOrder) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Size(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ch.TryReceive(), i);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.Receive(), 5);
}

TEST(Channel, ZeroCapacityHoldsOneValue) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(Channel, FailedTrySendLeavesTheValueWithTheCaller) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  auto value = std::make_unique<int>(2);
  // std::move is only a cast, so the pointer survives if TrySend moves from it only once it has
  // room. Taking the argument by value would leave it null here.
  EXPECT_FALSE(ch.TrySend(std::move(value)));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 2);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(std::move(value)));
  ASSERT_TRUE(value);
}

TEST(Channel, CloseKeepsQueuedValuesAndEndsReceiving) {
  Channel<std::string> ch(4);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.TryReceive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  Channel<int> full(1);
  full.Send(1);
  std::thread sender([&] { EXPECT_FALSE(full.Send(2)); });
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(Channel, SendWaitsForRoomAndNothingIsLostOrDuplicated) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  Channel<int> ch(8);
  std::atomic<std::size_t> maxSeen{0};
  std::mutex mu;
  std::multiset<int> received;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      std::vector<int> mine;
      while (auto v = ch.Receive()) {
        std::size_t size = ch.Size();
        std::size_t prev = maxSeen.load();
        // A failed exchange reloads prev, so the loop ends once this size is stored or another
        // thread has recorded one at least as large.
        while (size > prev && !maxSeen.compare_exchange_weak(prev, size)) {
        }
        mine.push_back(*v);
      }
      std::lock_guard<std::mutex> lock(mu);
      received.insert(mine.begin(), mine.end());
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  // Closing before the producers are joined could make a Send return false. The consumers still
  // drain what is queued.
  ch.Close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  int expected = 0;
  // The sent values p * 2000 + i cover 0 to 7999 once each and the multiset iterates in ascending
  // order, so a lost or doubled value breaks the count.
  for (int v : received) EXPECT_EQ(v, expected++);
  EXPECT_LE(maxSeen.load(), ch.Capacity());
}

TEST(Channel, OneProducerIsReceivedInSendOrder) {
  Channel<int> ch(2);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) ch.Send(i);
    ch.Close();
  });
  int expected = 0;
  while (auto v = ch.Receive()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 500);
}

}  // namespace

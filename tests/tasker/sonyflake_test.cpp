// Worker ids: Sonyflake layout, uniqueness and order, and the machine id of a
// host without a private IPv4 address.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/kit/wait.h"
#include "tasker/sonyflake.h"

namespace {

using tasker::Sonyflake;

uint32_t Ip(int a, int b, int c, int d) { return (uint32_t(a) << 24) | (b << 16) | (c << 8) | d; }

TEST(Sonyflake, MachineIdComesFromTheFirstPrivateAddressElseFromTheInstallation) {
  struct Case {
    std::vector<uint32_t> addresses;
    bool fromAddress;
    uint16_t expected;
  };
  const Case cases[] = {
      {{Ip(192, 168, 1, 20)}, true, 0x0114},
      {{Ip(8, 8, 8, 8), Ip(10, 0, 3, 4)}, true, 0x0304},
      {{Ip(172, 31, 255, 1), Ip(10, 9, 9, 9)}, true, 0xff01},
      {{Ip(169, 254, 7, 8)}, true, 0x0708},
      {{Ip(172, 32, 0, 1), Ip(8, 8, 4, 4)}, false, 0},  // public only
      {{}, false, 0},                                    // no address at all
  };
  const uint16_t fallback = tasker::ChooseMachineId({}, "0123456789abcdef0123456789abcdef");
  for (const Case& c : cases) {
    uint16_t id = tasker::ChooseMachineId(c.addresses, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(id, c.fromAddress ? c.expected : fallback);
  }
  // The fallback is stable for one installation and differs between installations.
  EXPECT_EQ(fallback, tasker::ChooseMachineId({}, "0123456789abcdef0123456789abcdef"));
  EXPECT_NE(fallback, tasker::ChooseMachineId({}, "fedcba9876543210fedcba9876543210"));
  EXPECT_FALSE(tasker::InstallationValue().empty());
}

TEST(Sonyflake, TheProcessGeneratorWorksOnThisHost) {
  // This machine may have no private IPv4 address at all: ids must come anyway.
  auto a = tasker::UniqID().NextID();
  auto b = tasker::UniqID().NextID();
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_FALSE(b.err);
  EXPECT_NE(a.value, 0u);
  EXPECT_GT(b.value, a.value);
  EXPECT_EQ(a.value & 0xffff, tasker::UniqID().MachineId());
}

TEST(Sonyflake, IdsAreLaidOutAsTimeSequenceMachineAndStayUniqueAcrossThreads) {
  using namespace std::chrono;
  // 2014-09-01 plus 12.34 s: 1234 units of 10 ms.
  auto at = system_clock::from_time_t(Sonyflake::kEpochUnixSeconds) + milliseconds(12340);
  Sonyflake flake(0xBEEF, [at] { return at; });
  auto first = flake.NextID();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value, (uint64_t(1234) << 24) | 0xBEEF);

  // With the clock standing still the 8-bit sequence wraps into the next unit.
  std::vector<uint64_t> ids{first.value};
  for (int i = 0; i < 300; ++i) ids.push_back(flake.NextID().value);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]);
  EXPECT_EQ(ids[256] >> 24, 1235u);

  Sonyflake shared(7);
  std::vector<std::vector<uint64_t>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread)
    threads.emplace_back([&shared, &out] {
      for (int i = 0; i < 2000; ++i) out.push_back(shared.NextID().value);
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& out : perThread) {
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i], out[i - 1]);
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

// The system clock set back an hour (by hand, or a correction after a
// suspend): every consume pass takes an id, so the generator must not make
// them wait for the clock to catch up.
TEST(Sonyflake, AClockThatGoesBackDoesNotHoldTheCallers) {
  using namespace std::chrono;
  auto now = std::make_shared<std::atomic<int64_t>>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  Sonyflake flake(9, [now] { return system_clock::time_point(milliseconds(now->load())); });
  auto before = flake.NextID();
  ASSERT_FALSE(before.err);
  *now -= 3600 * 1000;
  std::vector<uint64_t> ids;
  auto drawn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) ids.push_back(flake.NextID().value);
  });
  ASSERT_EQ(drawn.wait_for(kestrelle_test::Scaled(seconds(10))), std::future_status::ready) << "ids stopped coming after the clock went back";
  EXPECT_GT(ids.front(), before.value);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]);
}

TEST(Sonyflake, TimeBeyondTheThirtyNineBitsIsAnError) {
  using namespace std::chrono;
  auto late = system_clock::from_time_t(Sonyflake::kEpochUnixSeconds) + milliseconds((int64_t(1) << 39) * 10);
  Sonyflake flake(1, [late] { return late; });
  auto id = flake.NextID();
  ASSERT_TRUE(id.err);
  EXPECT_EQ(id.err.message(), "over the time limit");
}

}  // namespace

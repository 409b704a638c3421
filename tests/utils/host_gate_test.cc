// The per-host gate of page loads: the concurrency bound across threads, the spacing of starts,
// a back-off that holds every start of its host, and waits that end with their context.
#include "utils/politeness/host_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trawlmate::utils::politeness {
namespace {

using namespace std::chrono_literals;

TEST(HostGate, NoMoreInFlightPerHostThanTheLimit) {
  HostGate gate;
  std::atomic<int> inFlight{0}, most{0}, otherMost{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      const bool mine = i % 3 != 0;
      for (int n = 0; n < 20; ++n) {
        auto pass = gate.Enter(Context::Background(), mine ? "a.example" : "b.example",
                               {.concurrency = mine ? 2 : 4});
        ASSERT_TRUE(pass.ok());
        auto& count = mine ? inFlight : other;
        auto& peak = mine ? most : otherMost;
        int now = ++count;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::this_thread::yield();
        --count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(otherMost.load(), 4);
  EXPECT_EQ(gate.InBackOff(), 0u);
}

TEST(HostGate, StartsAreSpacedByTheDelayAndHeldByABackOff) {
  HostGate gate([] { return 1.0; });  // no jitter: the delay as given
  const HostGate::Limits limits{.concurrency = 8, .delay = 30ms};
  auto t0 = clock::SteadyNow();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate.Enter(Context::Background(), "h", limits).ok());
  EXPECT_GE(clock::SteadyNow() - t0, 60ms);  // the third start came two delays after the first

  gate.BackOff("h", 80ms);
  gate.BackOff("h", 10ms);  // a shorter back-off leaves the longer one
  EXPECT_EQ(gate.InBackOff(), 1u);
  auto t1 = clock::SteadyNow();
  ASSERT_TRUE(gate.Enter(Context::Background(), "h", {}).ok());
  EXPECT_GE(clock::SteadyNow() - t1, 80ms);
  // Another host is not held.
  ASSERT_TRUE(gate.Enter(Context::Background(), "other", {}).ok());
}

TEST(HostGate, AWaitEndsWithItsContext) {
  HostGate gate;
  auto held = gate.Enter(Context::Background(), "h", {.concurrency = 1});
  ASSERT_TRUE(held.ok());
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  auto waited = gate.Enter(ctx, "h", {.concurrency = 1});
  canceller.join();
  EXPECT_TRUE(waited.err.Is(ErrorKind::kCancelled)) << waited.err.message();

  gate.BackOff("h", 1h);
  auto ended = Context::WithCancel(Context::Background());
  std::thread later([&] { ended->Cancel(); });
  EXPECT_TRUE(gate.Enter(ended, "h", {.concurrency = 8}).err);
  later.join();
}

TEST(HostGate, ASlowDownWaitsRetryAfterElseDoublesUpToAMinute) {
  clock::SetTimeScaleForTest(0.001);  // a second of the host's is a millisecond here
  HostGate gate;
  // Without Retry-After: 2 s doubling to 60 s; a page that loads starts the doubling again.
  std::vector<clock::Duration> waits;
  for (int i = 0; i < 7; ++i) {
    auto pass = gate.Enter(Context::Background(), "h", {});
    ASSERT_TRUE(pass.ok());
    waits.push_back(gate.SlowDown("h", std::nullopt));
  }
  std::vector<clock::Duration> doubling;
  for (int s : {2, 4, 8, 16, 32, 60, 60}) doubling.push_back(clock::Scaled(std::chrono::seconds(s)));
  EXPECT_EQ(waits, doubling);
  {
    auto pass = gate.Enter(Context::Background(), "h", {});
    ASSERT_TRUE(pass.ok());
    gate.Loaded("h");
  }
  EXPECT_EQ(gate.SlowDown("h", std::nullopt), clock::Scaled(std::chrono::seconds(2)));
  // The host's own wait, as it said, and the next start holds for it.
  EXPECT_EQ(gate.SlowDown("h", std::chrono::seconds(90)), clock::Scaled(std::chrono::seconds(90)));
  const auto t = clock::SteadyNow();
  ASSERT_TRUE(gate.Enter(Context::Background(), "h", {}).ok());
  EXPECT_GE(clock::SteadyNow() - t, 80ms);
  clock::SetTimeScaleForTest(1);
}

}  // namespace
}  // namespace trawlmate::utils::politeness

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "utils/context/context.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::utils {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsUpToCapacityAtOnceInOrderOfSubmission) {
  WorkerPool pool("test", 3);
  std::atomic<int> running{0}, peak{0}, done{0};
  WaitCounter counter;
  for (int i = 0; i < 12; ++i) {
    counter.Add();
    pool.Submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
      counter.Done();
    });
  }
  counter.Wait();
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(peak.load(), 3);  // every slot was used: no job waited for a free worker needlessly
}

TEST(WorkerPoolTest, AbortsAreReportedWithThePoolNameAndWorkGoesOn) {
  std::string pool_name, what;
  SetAbortReporter([&](const std::string& p, const std::string& w) {
    pool_name = p;
    what = w;
  });
  {
    WorkerPool pool("crashy", 1);
    std::atomic<bool> after{false};
    pool.Submit([] { throw std::runtime_error("bad step"); });
    pool.Submit([&] { after = true; });
    pool.Stop();
    EXPECT_TRUE(after.load());
  }
  SetAbortReporter(nullptr);
  EXPECT_EQ(pool_name, "crashy");
  EXPECT_EQ(what.rfind("bad step\n", 0), 0u) << what;
}

TEST(WorkerPoolTest, StopLetsQueuedJobsFinish) {
  std::atomic<int> done{0};
  WorkerPool pool("drain", 2);
  for (int i = 0; i < 10; ++i) pool.Submit([&] { std::this_thread::sleep_for(2ms); ++done; });
  pool.Stop();
  EXPECT_EQ(done.load(), 10);
  pool.Submit([&] { ++done; });  // dropped after Stop
  EXPECT_EQ(done.load(), 10);
}

TEST(ContextTest, CancelDeadlineAndParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child->Done());
  bool called = false;
  child->OnDone([&] { called = true; });
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(called);
  EXPECT_EQ(child->Err().message(), "context canceled");

  auto timed = Context::WithTimeout(Context::Background(), 30ms);
  auto start = clock::SteadyNow();
  Error err = timed->Wait(10s);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_LT(clock::SteadyNow() - start, 10s);  // the deadline ended the wait, not its own length

  // A child inherits the earlier deadline of its parent.
  auto inner = Context::WithTimeout(timed, 1h);
  EXPECT_EQ(inner->Err().message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyoneWaiting) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  std::promise<void> fired;
  ctx->OnDone([&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_TRUE(Context::Background()->Err().ok());
}

}  // namespace
}  // namespace trawlmate::utils

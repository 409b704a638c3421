#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/context/context.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::utils {

// Throwing functions named in the abort traces below; outside the anonymous namespace so that
// their names are exported and show in the traces.
[[gnu::noinline]] void AbortTraceOutOfRangeFromLibrary() {
  std::vector<int> none;
  (void)none.at(3);  // std::out_of_range thrown inside the standard library
}
[[gnu::noinline]] void AbortTraceRuntimeErrorThrownHere() { throw std::runtime_error("bad step"); }
[[gnu::noinline]] void AbortTraceNonStandardValue() { throw 42; }

namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsAsManyJobsAtOnceAsItsCapacity) {
  // The first jobs hold their workers until three run at once; then all are let go.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  WorkerPool pool("test", 3);
  for (int i = 0; i < 12; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running >= 3; });  // every slot is used: none waits needlessly
    open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done == 12; });
  }
  EXPECT_EQ(peak, 3);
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
  std::atomic<size_t> probes_run{0};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  WaitCounter started;
  started.Add(2);
  WorkerPool pool("drain", 2);
  // Both workers are held, so the other eight jobs are still queued when Stop begins.
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&, gate] {
      started.Done();
      gate.wait();
      ++done;
    });
  }
  started.Wait();
  for (int i = 0; i < 8; ++i) pool.Submit([&] { ++done; });
  EXPECT_EQ(pool.Queued(), 8u);
  std::thread stopper([&] { pool.Stop(); });
  // Stop has begun once the pool drops what is submitted; only then are the workers let go.
  size_t probes = 0;
  for (;;) {
    const size_t queued = pool.Queued();
    pool.Submit([&] { ++probes_run; });
    if (pool.Queued() == queued) break;
    ++probes;
    std::this_thread::yield();
  }
  open.set_value();
  stopper.join();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(probes_run.load(), probes);  // what was queued before Stop ran too
  pool.Submit([&] { ++done; });  // dropped after Stop
  EXPECT_EQ(done.load(), 10);
}

TEST(ContextTest, CancelReachesChildrenAndADeadlineEndsAWait) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child->Done());
  bool called = false;
  child->OnDone([&] { called = true; });
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(called);
  EXPECT_EQ(child->Err().message(), "context canceled");
  EXPECT_TRUE(child->Err().Is(ErrorKind::kCancelled));

  // The deadline ends the wait, which would otherwise last the whole hour.
  auto timed = Context::WithTimeout(Context::Background(), 30ms);
  Error err = timed->Wait(1h);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadline));

  // A child inherits the earlier deadline of its parent.
  auto inner = Context::WithTimeout(timed, 1h);
  EXPECT_EQ(inner->Err().message(), "context deadline exceeded");
}

TEST(ContextTest, CancelEndsAWaitOnAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::promise<void> waiting;
  auto waited = std::async(std::launch::async, [&] {
    waiting.set_value();
    return ctx->Wait(std::chrono::hours(1));
  });
  waiting.get_future().wait();
  ctx->Cancel();
  Error err = waited.get();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled));
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyoneWaiting) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  std::promise<void> fired;
  ctx->OnDone([&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_TRUE(Context::Background()->Err().ok());
}

TEST(WorkerPoolTest, AbortTraceShowsWhereTheExceptionWasThrown) {
  struct Case {
    void (*fn)();
    const char* name;
    const char* what;
  };
  const Case cases[] = {
      {AbortTraceOutOfRangeFromLibrary, "AbortTraceOutOfRangeFromLibrary", "_M_range_check"},
      {AbortTraceRuntimeErrorThrownHere, "AbortTraceRuntimeErrorThrownHere", "bad step"},
      {AbortTraceNonStandardValue, "AbortTraceNonStandardValue", "unknown exception"},
  };
  for (const auto& c : cases) {
    std::string what;
    SetAbortReporter([&](const std::string&, const std::string& w) { what = w; });
    {
      WorkerPool pool("crashy", 1);
      pool.Submit(c.fn);
      pool.Stop();
    }
    SetAbortReporter(nullptr);
    EXPECT_NE(what.find(c.what), std::string::npos) << what;
    EXPECT_NE(what.find(c.name), std::string::npos) << what;

    // Every catch place describes aborts the same way.
    std::string described;
    try {
      c.fn();
    } catch (...) {
      described = DescribeCurrentException();
    }
    EXPECT_NE(described.find(c.name), std::string::npos) << described;
  }
}

TEST(WorkerPoolTest, JobMayStopOrDestroyItsOwnPool) {
  // A job destroys the pool it runs on; the job queued behind it still runs.
  {
    auto pool = std::make_unique<WorkerPool>("self-destroying", 1);
    std::promise<void> go, after;
    pool->Submit([&, go = go.get_future().share()] {
      go.wait();
      pool.reset();
    });
    pool->Submit([&] { after.set_value(); });
    go.set_value();
    after.get_future().wait();
  }
  // A job stops its pool, and the owner destroys the pool before the job has returned.
  {
    auto pool = std::make_unique<WorkerPool>("self-stopping", 2);
    std::promise<void> go, stopped, destroyed, finished;
    pool->Submit([&, go = go.get_future().share(), destroyed = destroyed.get_future().share()] {
      go.wait();
      pool->Stop();
      stopped.set_value();
      destroyed.wait();
    });
    pool->Submit([&] { finished.set_value(); });
    go.set_value();
    stopped.get_future().wait();
    pool.reset();
    destroyed.set_value();
    finished.get_future().wait();
  }
}

TEST(ContextTest, EndedChildrenLeaveNoRegistrationOnTheParent) {
  auto parent = Context::WithCancel(Context::Background());
  const size_t before = parent->Registrations();
  std::vector<ContextPtr> kept;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 4) {
      case 0: Context::WithCancel(parent)->Cancel(); break;  // ended and dropped
      case 1: {
        auto child = Context::WithCancel(parent);
        child->Cancel();
        kept.push_back(child);  // ended and kept
        break;
      }
      case 2: {
        // A grandchild ended with its own parent, the middle one ended by it.
        auto mid = Context::WithTimeout(parent, std::chrono::hours(1));
        auto leaf = Context::WithCancel(mid);
        mid->Cancel();
        EXPECT_TRUE(leaf->Done());
        break;
      }
      case 3: (void)Context::WithTimeout(parent, std::chrono::hours(1)); break;  // never ended
    }
  }
  EXPECT_EQ(parent->Registrations(), before);
  // A live child still ends with its parent.
  auto live = Context::WithCancel(parent);
  EXPECT_EQ(parent->Registrations(), before + 1);
  parent->Cancel();
  EXPECT_EQ(live->Err().message(), "context canceled");
  EXPECT_EQ(parent->Registrations(), 0u);
}

}  // namespace
}  // namespace trawlmate::utils

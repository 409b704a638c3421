// The state of a steered run: what each request does from each state, that a stop is final, that
// workers wait while the run is paused and are let go by a resume, a stop or the run's end, and
// that a pause or a stop cuts short the waits between pages.
#include "spider_engine/task/run/steering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace trawlmate::spider_engine::task::run {
namespace {

using namespace std::chrono_literals;

TEST(RunControl, RequestsFromEachState) {
  struct Case {
    std::vector<Steer> before;
    Steer steer;
    RunState want;
  };
  const Case cases[] = {
      {{}, Steer::kPause, RunState::kPaused},
      {{}, Steer::kResume, RunState::kRunning},
      {{}, Steer::kStop, RunState::kStopping},
      {{Steer::kPause}, Steer::kPause, RunState::kPaused},
      {{Steer::kPause}, Steer::kResume, RunState::kRunning},
      {{Steer::kPause}, Steer::kStop, RunState::kStopping},
      {{Steer::kStop}, Steer::kResume, RunState::kStopping},
      {{Steer::kStop}, Steer::kPause, RunState::kStopping},
      {{Steer::kStop}, Steer::kStop, RunState::kStopping},
  };
  for (const Case& c : cases) {
    RunControl control(utils::Context::WithCancel(utils::Context::Background()));
    std::vector<RunState> told;
    control.SetListener([&](RunState s, utils::clock::Duration) { told.push_back(s); });
    for (Steer s : c.before) control.Apply(s);
    const RunState was = control.State();
    const size_t heard = told.size();
    EXPECT_EQ(control.Apply(c.steer), c.want);
    EXPECT_EQ(control.State(), c.want);
    // The listener hears of changes only.
    EXPECT_EQ(told.size() - heard, was != c.want ? 1u : 0u);
  }
}

TEST(RunControl, AStopsGraceIsBoundedAndTheFirstOneHolds) {
  RunControl control(utils::Context::WithCancel(utils::Context::Background()));
  std::vector<utils::clock::Duration> graces;
  control.SetListener([&](RunState, utils::clock::Duration g) { graces.push_back(g); });
  control.Apply(Steer::kStop, 1h);
  control.Apply(Steer::kStop, 1s);
  ASSERT_EQ(graces.size(), 1u);
  EXPECT_EQ(graces[0], kMaxStopGrace);
}

// Workers wait while paused; a resume lets them begin, a stop lets them drop, the run's end lets
// them leave.
TEST(RunControl, PausedWorkersWaitUntilTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(RunControl&, utils::Context&)> release;
    Admission want;
  };
  const Case cases[] = {
      {"resume", [](RunControl& c, utils::Context&) { c.Apply(Steer::kResume); }, Admission::kGo},
      {"stop", [](RunControl& c, utils::Context&) { c.Apply(Steer::kStop); }, Admission::kDrop},
      {"end", [](RunControl&, utils::Context& ctx) { ctx.Cancel(); }, Admission::kEnd},
  };
  for (const Case& c : cases) {
    auto ctx = utils::Context::WithCancel(utils::Context::Background());
    RunControl control(ctx);
    control.Apply(Steer::kPause);
    std::atomic<bool> waiting{false};
    auto worker = std::async(std::launch::async, [&] {
      waiting = true;
      return control.Admit();
    });
    while (!waiting) std::this_thread::yield();
    EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout) << c.name << ": not held";
    c.release(control, *ctx);
    EXPECT_EQ(worker.get(), c.want) << c.name;
  }
}

TEST(RunControl, AStopLeavesWhatIsInFlightItsTabs) {
  auto ctx = utils::Context::WithCancel(utils::Context::Background());
  RunControl control(ctx);
  control.Apply(Steer::kStop);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(control.AwaitUnpaused());
  ctx->Cancel();
  EXPECT_FALSE(control.AwaitUnpaused());
}

// A pause between pages: it runs out, is cut short by a pause (with what was left of it) or ends
// with a stop or the run's end.
TEST(RunControl, SleepsUnlessPausedStoppedOrEnded) {
  struct Case {
    const char* name;
    std::function<void(RunControl&, utils::Context&)> meanwhile;
    Nap::Kind want;
  };
  const Case cases[] = {
      {"pause", [](RunControl& c, utils::Context&) { c.Apply(Steer::kPause); }, Nap::kPaused},
      {"stop", [](RunControl& c, utils::Context&) { c.Apply(Steer::kStop); }, Nap::kEnded},
      {"end", [](RunControl&, utils::Context& ctx) { ctx.Cancel(); }, Nap::kEnded},
  };
  for (const Case& c : cases) {
    auto ctx = utils::Context::WithCancel(utils::Context::Background());
    RunControl control(ctx);
    auto sleeping = std::async(std::launch::async, [&] { return control.Sleep(1h); });
    c.meanwhile(control, *ctx);
    Nap nap = sleeping.get();
    EXPECT_EQ(nap.kind, c.want) << c.name;
    if (c.want == Nap::kPaused) {
      EXPECT_GT(nap.left, 59min) << c.name;
    } else if (c.want == Nap::kEnded) {
      EXPECT_TRUE(nap.err) << c.name;
    }
  }
  RunControl running(utils::Context::WithCancel(utils::Context::Background()));
  EXPECT_EQ(running.Sleep(1ms).kind, Nap::kDone);
}

TEST(RunControls, FoundByTagAndBySharedId) {
  auto ctx = utils::Context::Background();
  RunControls controls;
  auto a = std::make_shared<RunControl>(ctx), b = std::make_shared<RunControl>(ctx);
  controls.Add({"t1", "", a, true});
  controls.Add({"t2", "p/t2", b, false});
  EXPECT_EQ(controls.Find("t1").size(), 1u);
  EXPECT_TRUE(controls.Find("t3").empty());
  EXPECT_EQ(controls.FindShared("p/t2").size(), 1u);
  EXPECT_TRUE(controls.FindShared("").empty()) << "a run of this process alone is not shared";
  controls.Remove(a.get());
  EXPECT_TRUE(controls.Find("t1").empty());
  EXPECT_EQ(controls.All().size(), 1u);
}

}  // namespace
}  // namespace trawlmate::spider_engine::task::run

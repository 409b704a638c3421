/*
 * Drives whole engine runs for tests and checks that their books balance and that they leave
 * nothing behind. A test loads the definitions, builds an EngineRun whose pool reports to a
 * recording result service, and calls Finish, which waits for the pool and compares the recorded
 * counters with each other. Around each test the fixture shortens time, notes the thread count,
 * and afterwards expects that same count and no browser process, profile or zombie.
 */
#include "engine_env.h"

#include <filesystem>

#include "browser_test_env.h"
#include "client/log.h"
#include "support/temp_dir.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"
#include "task_conf/task_conf.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::testing {

void LoadDefinitions(const std::map<std::string, std::string>& extra) {
  global_var::BizScene = "docker";
  auto files = task_conf::GetAllTaskContent();
  ASSERT_FALSE(files.err) << files.err.message();
  // Extra texts are keyed below "test/", so "a.json" becomes "test/a.json"; a key that already
  // exists is replaced.
  for (const auto& [name, text] : extra) files.value["test/" + name] = text;
  Error err = spider_engine::chrome_action::InitConfigFrom(files.value);
  ASSERT_FALSE(err) << err.message();
}

EngineRun::EngineRun(const std::string& tag, int size, std::string attach, int mergeRows)
    : results_(std::make_shared<RecordingResultService>()) {
  pool_ = spider_engine::task::model::TaskPool::NewTaskPool(utils::Context::Background(), tag, size, tag,
                                                            std::move(attach), "test run", mergeRows, results_);
}

RecordingResultService::Snapshot EngineRun::Finish() {
  pool_->Wait();
  // The snapshot is taken after the wait and before the pool goes. Finish works once per run,
  // since pool_ is null afterwards.
  auto s = results_->Get();
  pool_->Recycle();
  pool_.reset();
  EXPECT_EQ(s.begun, s.finished);
  EXPECT_EQ(s.newTasks.size(), static_cast<size_t>(s.begun));
  EXPECT_EQ(s.finishTasks.size(), static_cast<size_t>(s.finished));
  EXPECT_EQ(s.costTimeDeltas, s.finished);
  // A task counts once when it begins and once when it finishes, so 3 complete tasks give 6.
  EXPECT_EQ(s.taskCountDeltas, s.begun + s.finished);
  EXPECT_LE(s.errorTasks.size(), static_cast<size_t>(s.finished));
  if (!s.finishTasks.empty()) {
    double last = 0;
    for (const auto& f : s.finishTasks) {
      // The final record is found by its count, not its position; with no match, last stays 0 and
      // the check below fails.
      if (f.FinishCount == s.finished) last = f.Progress;
    }
    EXPECT_EQ(last, 100);
  }
  return s;
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string ThreadNames() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFileText(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += comm + " ";
  }
  return out;
}

void EngineTest::SetUp() {
  utils::clock::SetTimeScaleForTest(kScale);
  // The process-wide deadline watcher starts with the first deadline and stays: not a run's.
  utils::Context::WithTimeout(utils::Context::Background(), std::chrono::hours(1))->Cancel();
  threads_ = ThreadCount();
}

void EngineTest::TearDown() {
  utils::clock::SetTimeScaleForTest(1.0);
  EXPECT_EQ(LiveBrowserProcesses(), 0);
  EXPECT_EQ(LeftoverProfiles(), 0);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(ThreadCount(), threads_) << ThreadNames();
}

}  // namespace trawlmate::testing

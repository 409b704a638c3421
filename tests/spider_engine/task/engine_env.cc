#include "engine_env.h"

#include <filesystem>

#include "support/browser_test_env.h"
#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"
#include "support/temp_dir.h"
#include "task_conf/task_conf.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::testing {

void LoadDefinitions(const std::map<std::string, std::string>& extra) {
  global_var::BizScene = "docker";
  auto files = task_conf::GetAllTaskContent();
  ASSERT_FALSE(files.err) << files.err.message();
  for (const auto& [name, text] : extra) files.value["test/" + name] = text;
  Error err = spider_engine::chrome_action::InitConfigFrom(files.value);
  ASSERT_FALSE(err) << err.message();
}

namespace {
// Tags of the runs made by this test binary.
std::vector<std::string>& RunTags() {
  static std::vector<std::string> tags;
  return tags;
}
}  // namespace

EngineRun::EngineRun(const std::string& tag, int size, std::string attach, int mergeRows)
    : results_(std::make_shared<RecordingResultService>()) {
  RunTags().push_back(tag);
  pool_ = spider_engine::task::model::TaskPool::NewTaskPool(utils::Context::Background(), tag, size,
                                                            tag, std::move(attach), "test run",
                                                            mergeRows, results_);
}

RecordingResultService::Snapshot EngineRun::Finish() {
  pool_->Wait();
  auto s = results_->Get();
  pool_->Recycle();
  pool_.reset();
  EXPECT_EQ(s.begun, s.finished);
  EXPECT_EQ(s.newTasks.size(), static_cast<size_t>(s.begun));
  EXPECT_EQ(s.finishTasks.size(), static_cast<size_t>(s.finished));
  EXPECT_EQ(s.costTimeDeltas, s.finished);
  EXPECT_EQ(s.taskCountDeltas, s.begun + s.finished);
  EXPECT_LE(s.errorTasks.size(), static_cast<size_t>(s.finished));
  if (!s.finishTasks.empty()) {
    double last = 0;
    for (const auto& f : s.finishTasks) {
      if (f.FinishCount == s.finished) last = f.Progress;
    }
    EXPECT_EQ(last, 100);
  }
  return s;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFileText(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back(comm);
  }
  return out;
}

void EngineTest::SetUp() { utils::clock::SetTimeScaleForTest(kScale); }

void EngineTest::TearDown() {
  utils::clock::SetTimeScaleForTest(1.0);
  EXPECT_EQ(LiveBrowserProcesses(), 0);
  EXPECT_EQ(LeftoverProfiles(), 0);
  EXPECT_EQ(ZombieChildren(), 0);
  for (const std::string& name : ThreadNames()) {
    EXPECT_NE(name.rfind("datastore:", 0), 0u) << name;
    for (const std::string& tag : RunTags()) EXPECT_NE(name, tag.substr(0, 15));
  }
}

}  // namespace trawlmate::testing

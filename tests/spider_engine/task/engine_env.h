// Shared set-up of the engine tests that crawl the demo site: the definition registry (the
// shipped set plus the test's own), one run with a recording result service, the accounting
// every run must satisfy, and the checks that a run leaves no browser, profile or thread behind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording_result_service.h"
#include "spider_engine/task/model/task_pool.h"

namespace trawlmate::testing {

inline const std::string kDemo = "http://127.0.0.1:18088";

// Loads the shipped "docker" definitions plus `extra` (file name -> JSON) into the registry.
void LoadDefinitions(const std::map<std::string, std::string>& extra = {});

// One run: a task pool with a recording result service.
class EngineRun {
 public:
  // `tag` names the run's workers: keep it short and unique within the test binary.
  explicit EngineRun(const std::string& tag, int size = 5, std::string attach = "",
                     int mergeRows = spider_engine::task::model::kDefaultMergeRows);
  spider_engine::task::model::TaskPool& pool() { return *pool_; }
  RecordingResultService& results() { return *results_; }
  // Waits for the run, takes what the result service recorded, recycles the pool and checks that
  // the deltas add up (begun = finished, one new, cost and finish record per execution).
  RecordingResultService::Snapshot Finish();

 private:
  std::shared_ptr<RecordingResultService> results_;
  std::unique_ptr<spider_engine::task::model::TaskPool> pool_;
};

// Names of the threads of this process.
std::vector<std::string> ThreadNames();

// Base of the engine tests: time scale on; after each test no browser process, profile folder
// or worker thread of a run (named after the run's tag or its store pool) is left.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr double kScale = 0.25;
  void SetUp() override;
  void TearDown() override;
};

}  // namespace trawlmate::testing

// Shared set-up of the engine tests that crawl the demo site: the definition registry (the
// shipped set plus the test's own), the demo schema in the MariaDB fixture, one run with a
// recording result service, the accounting every run must satisfy, and the checks that a run
// leaves no browser, profile or thread behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dal/specific_table/service.h"
#include "recording_result_service.h"
#include "spider_engine/task/engine.h"
#include "spider_engine/task/model/task_pool.h"

namespace trawlmate::client {
class DB;
}  // namespace trawlmate::client

namespace trawlmate::testing {

inline const std::string kDemo = "http://127.0.0.1:18088";

// Loads the shipped "docker" definitions plus `extra` (file name -> JSON): the definitions of
// the engines TestEngine makes from then on.
void LoadDefinitions(const std::map<std::string, std::string>& extra = {});
// An engine of the test's own: `results`, the definitions loaded last, and `mysql` for the
// stores (null: the fixture's database).
spider_engine::task::Engine TestEngine(std::shared_ptr<spider_engine::task_result::Service> results,
                                       dal::specific_table::Service* mysql = nullptr);

// The DSN of the MariaDB fixture.
std::string TestDsn();
// Drops the demo tables of `db` and creates them again from the demo schema.
void ApplySchema(client::DB* db);
// The number in the first column of the first row of `sql` (-1 when there is none), on the
// process-wide database when `db` is null.
int64_t Rows(const std::string& sql, client::DB* db = nullptr);

// One run: a task pool with a recording result service.
class EngineRun {
 public:
  // `tag` names the run's workers: keep it short and unique within the test binary.
  // `mysql` stores the rows (null: the fixture's database); `parts`, when given, changes the
  // engine the run is made of (its frontier, its tab source).
  explicit EngineRun(const std::string& tag, int size = 5, std::string attach = "",
                     int mergeRows = spider_engine::task::model::kDefaultMergeRows,
                     dal::specific_table::Service* mysql = nullptr,
                     const std::function<void(spider_engine::task::Engine&)>& parts = nullptr);
  spider_engine::task::model::TaskPool& pool() { return *pool_; }
  RecordingResultService& results() { return *results_; }
  // Waits for the run, takes what the result service recorded, recycles the pool and checks that
  // the deltas add up (begun = finished, one new, cost and finish record per execution).
  RecordingResultService::Snapshot Finish();

 private:
  std::shared_ptr<RecordingResultService> results_;
  std::unique_ptr<spider_engine::task::model::TaskPool> pool_;
};

// Adds a run made outside EngineRun (by a task service) to the runs whose threads TearDown
// looks for.
void WatchRunTag(const std::string& tag);

// The current second of the shared clock, in Unix seconds.
int64_t NowSeconds();
// The start second of a run, the number at the end of its tag.
int64_t StartSecond(const std::string& tag);
// Returns once the wall clock has left the second `n`: a run started afterwards has a new tag.
void AfterSecond(int64_t n);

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

// An engine test that stores into the MariaDB fixture: the shipped definitions, the fixture's
// database, and the demo schema made afresh before each test.
class EngineDbTest : public EngineTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
};

}  // namespace trawlmate::testing

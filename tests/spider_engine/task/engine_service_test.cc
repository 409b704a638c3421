// Whole runs through the task services on the process-wide result service, into the MariaDB
// fixture and the workbook folder: the store counts and task errors a run gives back, the
// finished run's record on the dashboard with its attachment, and the admission of a second
// identical run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "client/db.h"
#include "demo_site.h"
#include "engine_env.h"
#include "global_var/settings.h"
#include "spider_engine/task/impl/service_impl.h"
#include "spider_engine/task/service.h"
#include "spider_engine/task_result/service.h"
#include "support/demo_site_env.h"
#include "support/temp_dir.h"
#include "utils/context/context.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

namespace task = spider_engine::task;

// The run tag of a service, which is watched for leftover threads from now on.
std::string TagOf(const task::Service& svc) {
  const std::string& tag = dynamic_cast<const task::impl::ServiceImpl&>(svc).Tag;
  WatchRunTag(tag);
  return tag;
}

// The record of the finished run `tag` in the dashboard's finished snapshot; null when absent.
Value FinishedRun(const std::string& tag) {
  ValueMap snapshot = spider_engine::task_result::GetService()->GetFinishedRootTaskData();
  auto tasks = snapshot.find("tasks");
  if (tasks == snapshot.end() || !tasks->second.is_array()) return nullptr;
  for (const Value& run : tasks->second) {
    if (run.value("tag", "") == tag) return run;
  }
  return nullptr;
}

class EngineService : public EngineDbTest {
 protected:
  void SetUp() override {
    global_var::StoreExcelDir = dir_.path();
    global_var::FinisTaskGobDir = dir_.path() + "/finished";
    std::filesystem::create_directory(global_var::FinisTaskGobDir);
    EngineDbTest::SetUp();
    engine_ = TestEngine(spider_engine::task_result::GetService());
  }
  TempDir dir_;
  utils::ContextPtr ctx_ = utils::Context::Background();
  task::Engine engine_;
};

TEST_F(EngineService, NormalRunsGiveTheirStoreCountsAndOneErrorPerFailedTask) {
  const int films = demo_site::kFilmsPerPage;
  const int sources = films * demo_site::kFilmDownloadsPerFilm;
  struct Case {
    std::string bizId;
    int executions;
    std::map<std::string, int64_t> created;  // per table
    size_t errs;
  } cases[] = {
      {"1", 1 + films + sources, {{"film_info", films}, {"film_source", sources}}, 0},
      // No such list page: the only task fails and nothing is stored.
      {std::to_string(demo_site::kFilmListPages + 1), 1, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bizId);
    auto svc = task::GetTaskService(engine_, ctx_, 1, c.bizId, 5);
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    const std::string tag = TagOf(*svc.value);
    svc.value->SubmitTask(1, c.bizId);
    auto [resp, errs] = svc.value->GetResult();

    EXPECT_EQ(resp.DataStoreResult == nullptr, c.created.empty());
    std::map<std::string, int64_t> created;
    if (resp.DataStoreResult) {
      for (const auto& [table, r] : resp.DataStoreResult->TableResultMap) {
        created[table] = r->SuccessCreateCount;
        EXPECT_EQ(r->SuccessCreateCount, Rows("SELECT COUNT(*) FROM `" + table + "`")) << table;
      }
    }
    EXPECT_EQ(created, c.created);
    ASSERT_EQ(errs.size(), c.errs);
    for (const auto& e : errs) {
      EXPECT_EQ(e.TaskId, 1);
      EXPECT_EQ(e.BizId, c.bizId);
    }

    // Every report of the run was handled before it finished: its counts are final.
    Value run = FinishedRun(tag);
    ASSERT_TRUE(run.is_object()) << tag;
    EXPECT_EQ(run["task_count"], c.executions);
    EXPECT_EQ(run["finish_task_count"], c.executions);
    EXPECT_EQ(run["err_task_count"], c.errs);
  }
}

TEST_F(EngineService, FinishedRunOffersItsWorkbookUntilTheFileIsGone) {
  auto svc = task::GetTaskService(engine_, ctx_, 22, std::to_string(demo_site::kFilmFirstId), 3);
  ASSERT_TRUE(svc.ok()) << svc.err.message();
  const std::string tag = TagOf(*svc.value);
  svc.value->SubmitTask(22, std::to_string(demo_site::kFilmFirstId));
  auto [resp, errs] = svc.value->GetResult();
  EXPECT_TRUE(errs.empty()) << errs[0].ErrMsg;
  const std::string name = "TaskId:22_BizId:" + std::to_string(demo_site::kFilmFirstId) + "_" +
                           std::to_string(StartSecond(tag)) + ".xlsx";

  Value run = FinishedRun(tag);
  ASSERT_TRUE(run.is_object()) << tag;
  EXPECT_EQ(run["has_attach_file"], true);
  EXPECT_EQ(run["attach_full_name"], name);

  ASSERT_TRUE(std::filesystem::remove(dir_.path() + "/" + name));
  run = FinishedRun(tag);
  ASSERT_TRUE(run.is_object()) << tag;
  EXPECT_EQ(run["has_attach_file"], true);
  EXPECT_TRUE(run["attach_full_name"].is_null()) << run["attach_full_name"];
}

TEST_F(EngineService, SecondIdenticalRunIsRefusedUntilTheFirstHasFinished) {
  const std::string bizId = std::to_string(demo_site::kFilmFirstId);
  auto first = task::GetTaskService(engine_, ctx_, 2, bizId, 2);
  ASSERT_TRUE(first.ok()) << first.err.message();
  const std::string tag = TagOf(*first.value);
  first.value->SubmitTask(2, bizId);
  // In a later second the second run's tag is new; only its prefix is taken.
  AfterSecond(StartSecond(tag));
  auto second = task::GetTaskService(engine_, ctx_, 2, bizId, 2);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err.message(),
            "任务已存在，请不要重复提交，任务tagPrefix:[t_id_2_" + bizId + "]");

  first.value->GetResult();
  auto third = task::GetTaskService(engine_, ctx_, 2, bizId, 2);
  ASSERT_TRUE(third.ok()) << third.err.message();
  EXPECT_NE(TagOf(*third.value), tag);
  third.value->GetResult();
}

}  // namespace
}  // namespace trawlmate::testing

// Whole runs through the run services on the demo site into the MariaDB fixture: a synchronous
// run answers what it stored, and a second identical request meanwhile is refused; an
// asynchronous no-limit request runs its biz ids one after the other.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "biz/service/spider_service.h"
#include "biz/view_service/async_service.h"
#include "biz/view_service/background_jobs.h"
#include "client/db.h"
#include "demo_site.h"
#include "global_var/settings.h"
#include "spider_engine/task/engine_env.h"
#include "spider_engine/task_result/impl/service_impl.h"
#include "support/demo_site_env.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/clock/clock.h"

namespace trawlmate::testing {
namespace {

namespace api = biz::model::trawlmate;
namespace task_result = spider_engine::task_result;

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

// The progress frames of the dashboard, in the order they were written.
class ProgressSocket : public http::WebSocket {
 public:
  Error SendText(std::string_view text) override {
    std::lock_guard lock(mu_);
    tags_.push_back(Value::parse(text)["tag"].get<std::string>());
    return Error();
  }
  Error Close() override { return Error(); }
  std::vector<std::string> Tags() {
    std::lock_guard lock(mu_);
    return tags_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tags_;
};

class RunsDb : public EngineDbTest {
 protected:
  void SetUp() override {
    global_var::FinisTaskGobDir = archive.path();
    global_var::StoreExcelDir = global_var::StoreTxtDir = files.path();
    global_var::SetStoreEpubDir(files.path());
    EngineDbTest::SetUp();
    engine = TestEngine(task_result::GetService());
  }
  void TearDown() override {
    EXPECT_FALSE(biz::view_service::WaitJobs(utils::Context::Background()));
    EngineTest::TearDown();
  }
  TempDir archive, files;
  spider_engine::task::Engine engine;
};

// The tag of the one current run, once there is one.
std::string AwaitCurrentTag() {
  for (;;) {
    ValueMap current = task_result::GetService()->GetCurrentRootTaskData();
    if (auto it = current.find("tasks"); it != current.end() && it->second.is_array()) {
      return it->second[0]["tag"].get<std::string>();
    }
    std::this_thread::yield();
  }
}

TEST_F(RunsDb, SyncRunAnswersWhatItStoredAndRefusesASecondIdenticalRun) {
  api::SpiderTaskReq req;
  req.TaskID = 1;
  req.BizID = "1";
  req.PoolSize = 1;  // one task at a time keeps the run current while the second request comes
  api::SpiderTaskResp resp;
  Error err;
  std::thread first(
      [&] { err = biz::service::SpiderTask(engine, utils::Context::Background(), req, resp); });

  // Once a new run would get another tag than the current one, only the prefix can refuse it.
  const std::string tag = AwaitCurrentTag();
  const std::string second = tag.substr(tag.rfind('_') + 1);
  while (std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            utils::clock::Now().time_since_epoch())
                            .count()) == second) {
    std::this_thread::yield();
  }
  api::SpiderTaskResp refusedResp;
  Error refused = biz::service::SpiderTask(engine, utils::Context::Background(), req, refusedResp);
  first.join();

  EXPECT_EQ(refused.message(), "任务已存在，请不要重复提交，任务tagPrefix:[t_id_1_1]");
  ASSERT_FALSE(err) << err.message();
  const int films = demo_site::kFilmsPerPage;
  const int sources = films * demo_site::kFilmDownloadsPerFilm;
  std::map<std::string, api::GenericSaveResult> byTable;
  for (const auto& r : resp.Results) byTable[r.TableName] = r;
  ASSERT_EQ(byTable.size(), 2u) << resp.String();
  for (const auto& [table, want] :
       std::map<std::string, int>{{"film_info", films}, {"film_source", sources}}) {
    SCOPED_TRACE(table);
    const api::GenericSaveResult& r = byTable[table];
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM `" + table + "`"), want);
    EXPECT_EQ(r.SuccessCreateCount, want);
    EXPECT_EQ(r.NeedCreateCount, want);
    EXPECT_EQ(r.Count, want);
    EXPECT_EQ(r.NeedUpdateCount, 0);
    EXPECT_TRUE(r.FailedCreateUniqIds.empty());
  }
  Value json = resp.ToValue();
  EXPECT_TRUE(json["task_errs"].is_null());
  EXPECT_EQ(resp.CostTime.rfind("函数执行耗时:", 0), 0u) << resp.CostTime;
}

TEST_F(RunsDb, NoLimitRequestRunsItsBizIdsOneAfterTheOther) {
  auto service =
      std::dynamic_pointer_cast<task_result::impl::ServiceImpl>(task_result::GetService());
  ASSERT_NE(service, nullptr);
  auto socket = std::make_shared<ProgressSocket>();
  std::mutex socketLock;
  service->NewBoardcastListener(task_result::WebSocket_Progress)(socket, &socketLock);

  const std::string book1 =
      kDemo + "/novel/book/" + std::to_string(demo_site::kNovelFirstBookId) + "/";
  const std::string book2 =
      kDemo + "/novel/book/" + std::to_string(demo_site::kNovelFirstBookId + 1) + "/";
  api::AsyncSpiderNoLimitPageTaskReq req;
  req.TaskID = 52;
  req.BizIds = " " + book1 + " , , " + book2 + " ,bad%zz";
  req.TimeOut = 10;
  api::AsyncSpiderNoLimitPageTaskResp resp;
  ASSERT_FALSE(biz::view_service::AsyncNoLimitPageTask(engine, utils::Context::Background(), req, resp));
  EXPECT_EQ(resp.Msg, "任务已提交");
  ASSERT_FALSE(biz::view_service::WaitJobs(utils::Context::Background()));
  service->RecycleBoardcastListener(task_result::WebSocket_Progress)(socket.get());

  // Every progress frame of the first run came before any of the second.
  const std::string prefix1 = "nlpt_id_52_bizId_" + book1 + "_";
  const std::string prefix2 = "nlpt_id_52_bizId_" + book2 + "_";
  std::string order;
  for (const std::string& tag : socket->Tags()) {
    char run = tag.rfind(prefix1, 0) == 0 ? '1' : tag.rfind(prefix2, 0) == 0 ? '2' : '?';
    if (order.empty() || order.back() != run) order += run;
  }
  EXPECT_EQ(order, "12");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_chapter"), 2 * demo_site::kNovelChapters);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_article"), 2 * demo_site::kNovelChapters);
}

}  // namespace
}  // namespace trawlmate::testing

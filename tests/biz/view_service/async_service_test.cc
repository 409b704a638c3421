// The asynchronous run services where no run gets made: the biz id list, what a request's run
// gets, the book request's Chrome path and folder, and the answers and log lines for refused,
// unknown and empty requests.
#include "biz/view_service/async_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "biz/view_service/background_jobs.h"
#include "global_var/settings.h"
#include "spider_engine/browser/chrome_process.h"
#include "support/temp_dir.h"

namespace trawlmate::biz::view_service {
namespace {

using Strings = std::vector<std::string>;

// An engine without definitions: every task id is unknown to it.
const Engine& NoDefinitions() {
  static const Engine engine = [] {
    Engine e;
    e.Definitions = std::make_shared<const spider_engine::chrome_action::Registry>();
    return e;
  }();
  return engine;
}

TEST(SplitBizIds, KeepsTrimmedNonEmptyPiecesThatParseAsReferences) {
  struct Case {
    std::string in;
    Strings want;
  };
  const std::vector<Case> cases = {
      {" a , , b ", {"a", "b"}},
      {"", {}},
      {" , ,\t", {}},
      {"http://127.0.0.1:18088/novel/book/5001/, 5002",
       {"http://127.0.0.1:18088/novel/book/5001/", "5002"}},
      {"a\x01z,b", {"b"}},       // a control character
      {"a%zz,%41,%4", {"%41"}},  // malformed percent escapes
      {"a b,c", {"c"}},          // a blank inside
      {"斗破苍穹,x?q=1#f", {"斗破苍穹", "x?q=1#f"}},
      {"http://[::1/,ok", {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitBizIds(c.in), c.want) << c.in;
}

TEST(RunParams, NoLimitAndBookRequests) {
  struct Case {
    std::string name;
    std::optional<int32_t> pool, wait;
    int32_t timeOut;
    std::optional<std::string> attach;
    NoLimitRunParams want;
  };
  const std::vector<Case> noLimit = {
      {"defaults", {}, {}, 3, {}, {5, 0, 120, ""}},
      {"time-out 5 is kept", {2}, {1}, 5, {"a/b\\c"}, {2, 1, 5, "a_b_c"}},
      {"a huge pool is bounded", {INT32_MAX}, {-4}, 4, {""}, {64, 0, 120, ""}},
  };
  for (const Case& c : noLimit) {
    SCOPED_TRACE(c.name);
    api::AsyncSpiderNoLimitPageTaskReq req;
    req.PoolSize = c.pool;
    req.PageWaitTime = c.wait;
    req.TimeOut = c.timeOut;
    req.AttachFileName = c.attach;
    NoLimitRunParams got = NoLimitParams(req);
    EXPECT_EQ(got.PoolSize, c.want.PoolSize);
    EXPECT_EQ(got.PageWaitTime, c.want.PageWaitTime);
    EXPECT_EQ(got.TimeOut, c.want.TimeOut);
    EXPECT_EQ(got.AttachFileName, c.want.AttachFileName);
  }

  struct BookCase {
    std::optional<int32_t> pool, timeOut;
    int32_t wantPool, wantTimeOut;
  };
  const std::vector<BookCase> book = {
      {{}, {}, 5, 120}, {{50}, {60}, 20, 120}, {{3}, {121}, 3, 121}, {{0}, {120}, 5, 120}};
  for (const BookCase& c : book) {
    api::AsyncSpiderEpubTaskReq req;
    req.PoolSize = c.pool;
    req.TimeOut = c.timeOut;
    req.AttachFileName = "not used";
    NoLimitRunParams got = EpubParams(req);
    EXPECT_EQ(got.PoolSize, c.wantPool) << c.pool.value_or(-1);
    EXPECT_EQ(got.TimeOut, c.wantTimeOut) << c.timeOut.value_or(-1);
    EXPECT_EQ(got.AttachFileName, "");
  }
}

class AsyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedScene = global_var::BizScene;
    savedChrome = global_var::ChromePath();
    savedEpub = global_var::StoreEpubDir();
    global_var::SetChromePath(kOldChrome);
    global_var::SetStoreEpubDir(kOldEpub);
  }
  void TearDown() override {
    EXPECT_FALSE(WaitJobs(utils::Context::Background()));
    global_var::BizScene = savedScene;
    global_var::SetChromePath(savedChrome);
    global_var::SetStoreEpubDir(savedEpub);
  }
  static constexpr const char* kOldChrome = "/old/chrome";
  static constexpr const char* kOldEpub = "/old/epub";
  std::string savedScene, savedChrome, savedEpub;
  testing::TempDir dir;
};

TEST_F(AsyncServiceTest, BookSettingsOnlyFromTheDesktopAppAndOnlyWhenUsable) {
  std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  const std::string sh = spider_engine::browser::LookPath("sh");
  ASSERT_FALSE(sh.empty());
  struct Case {
    std::string name;
    std::string scene;
    bool loopback;
    std::string chrome, folder;
    bool ok;
    std::string wantChrome, wantEpub;  // the settings afterwards
  };
  const std::string d = dir.path();
  const std::vector<Case> cases = {
      {"nothing asked, any peer", "docker", false, "", "", true, kOldChrome, kOldEpub},
      {"both from the desktop app", "electron", true, "/bin/sh", d, true, "/bin/sh", d},
      {"a program name is found on PATH", "electron", true, "sh", "", true, sh, kOldEpub},
      {"server scene", "docker", true, "/bin/sh", "", false, kOldChrome, kOldEpub},
      {"server scene, folder only", "docker", true, "", d, false, kOldChrome, kOldEpub},
      {"another machine", "electron", false, "", d, false, kOldChrome, kOldEpub},
      {"not executable", "electron", true, "/etc/passwd", d, false, kOldChrome, kOldEpub},
      {"a folder is no program", "electron", true, d, "", false, kOldChrome, kOldEpub},
      {"relative program path", "electron", true, "bin/sh", "", false, kOldChrome, kOldEpub},
      {"missing program", "electron", true, "/no/such/chrome", "", false, kOldChrome, kOldEpub},
      {"relative folder", "electron", true, "/bin/sh", "epub", false, kOldChrome, kOldEpub},
      {"missing folder", "electron", true, "", d + "/missing", false, kOldChrome, kOldEpub},
      {"a file is no folder", "electron", true, "", file, false, kOldChrome, kOldEpub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_var::BizScene = c.scene;
    global_var::SetChromePath(kOldChrome);
    global_var::SetStoreEpubDir(kOldEpub);
    Error err = ApplyEpubSettings(c.chrome, c.folder, c.loopback);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_NE(err.message().find("[AsyncSpiderEpubTask]"), std::string::npos);
    }
    EXPECT_EQ(global_var::ChromePath(), c.wantChrome);
    EXPECT_EQ(global_var::StoreEpubDir(), c.wantEpub);
  }
}

TEST_F(AsyncServiceTest, BadRequestsAreErrorsAndStartNothing) {
  api::AsyncSpiderNoLimitPageTaskReq noLimit;
  noLimit.TaskID = 52;
  noLimit.BizIds = " , a b ,";
  noLimit.TimeOut = 10;
  api::AsyncSpiderNoLimitPageTaskResp noLimitResp;
  Error err = AsyncNoLimitPageTask(NoDefinitions(), utils::Context::Background(), noLimit, noLimitResp);
  EXPECT_EQ(err.message(), kEmptyBizId);

  api::AsyncSpiderEpubTaskReq book;
  book.TaskID = 52;
  api::AsyncSpiderEpubTaskResp bookResp;
  err = AsyncSpiderEpubTask(NoDefinitions(), utils::Context::Background(), book, bookResp, true);
  EXPECT_EQ(err.message(), kEmptyBizId);

  global_var::BizScene = "docker";
  book.BizID = "5001";
  book.ChromePath = "/bin/sh";
  err = AsyncSpiderEpubTask(NoDefinitions(), utils::Context::Background(), book, bookResp, true);
  EXPECT_TRUE(err);
  EXPECT_EQ(global_var::ChromePath(), kOldChrome);
  EXPECT_EQ(bookResp.Msg, "");
  EXPECT_EQ(noLimitResp.Msg, "");
  EXPECT_EQ(RunningJobs(), 0u);
}

TEST_F(AsyncServiceTest, UnknownTaskIsToldInMsgOrLoggedByTheJob) {
  const std::string unknown = "chromeActionService not exist, taskId:[999999]";
  api::AsyncSpiderTaskReq task;
  task.TaskID = 999999;
  task.BizID = "1";
  api::AsyncSpiderTaskResp taskResp;
  EXPECT_FALSE(AsyncSpiderTask(NoDefinitions(), utils::Context::Background(), task, taskResp));
  EXPECT_EQ(taskResp.Msg, unknown);

  api::AsyncSpiderPageTaskReq page;
  page.TaskID = 999999;
  page.PageStart = 1;
  page.Limit = 2;
  api::AsyncSpiderPageTaskResp pageResp;
  EXPECT_FALSE(AsyncSpiderPageTask(NoDefinitions(), utils::Context::Background(), page, pageResp));
  EXPECT_EQ(pageResp.Msg, unknown);

  // The open-ended runs are made by their job, after the answer: the failure is logged there,
  // and the no-limit job goes on with the next biz id.
  api::AsyncSpiderNoLimitPageTaskReq noLimit;
  noLimit.TaskID = 999999;
  noLimit.BizIds = "a,b";
  noLimit.TimeOut = 10;
  api::AsyncSpiderNoLimitPageTaskResp noLimitResp;
  api::AsyncSpiderEpubTaskReq book;
  book.TaskID = 999999;
  book.BizID = "c";
  api::AsyncSpiderEpubTaskResp bookResp;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(AsyncNoLimitPageTask(NoDefinitions(), utils::Context::Background(), noLimit, noLimitResp));
  EXPECT_FALSE(WaitJobs(utils::Context::Background()));
  EXPECT_FALSE(AsyncSpiderEpubTask(NoDefinitions(), utils::Context::Background(), book, bookResp, false));
  EXPECT_FALSE(WaitJobs(utils::Context::Background()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(noLimitResp.Msg, kSubmitted);
  EXPECT_EQ(bookResp.Msg, kSubmitted);
  for (const std::string& want :
       Strings{"Async NoLimitPageTask begin", "AsyncSpiderEpubTask begin",
               "[AsyncNoLimitPageTask] GetNoLimitPageTaskService error:[" + unknown + "]",
               "[AsyncSpiderEpubTask] GetNoLimitPageTaskService error:[" + unknown + "]",
               "taskId=999999 bizId=a", "taskId=999999 bizId=b", "taskId=999999 bizId=c"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

}  // namespace
}  // namespace trawlmate::biz::view_service

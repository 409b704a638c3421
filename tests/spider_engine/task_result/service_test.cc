// The result service: admission by tag and prefix, a run's deltas folded into its live view and
// the shared charts, the run's errors and store result handed over, the finish that archives the
// run, the two snapshots, the listeners of the broadcast streams, and the dashboard handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global_var/settings.h"
#include "spider_engine/task_result/impl/service_impl.h"
#include "support/temp_dir.h"
#include "utils/clock/clock.h"
#include "utils/pool/worker_pool.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result {
namespace {

namespace cd = channel_delta;
namespace fs = std::filesystem;
using chrome_action::model::result::NewDataStoreResult;
using chrome_action::model::result::NewTableStoreResult;

// A whole second, with no fraction. Tests that need one add their own offset.
const utils::clock::WallTime kStart{std::chrono::seconds(1715771279)};

// A dashboard connection: the frames written to it; a closed one fails every write.
class FakeSocket : public http::WebSocket {
 public:
  // The check and the append happen under one lock, so no frame is recorded once the socket is
  // closed, whichever thread closes it.
  Error SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    if (closed) return Error::Of(ErrorKind::kConnectionClosed, "closed");
    frames.emplace_back(text);
    return Error();
  }
  Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    ++closes;
    return Error();
  }
  // Returns a copy taken under the lock, so a test can look through it while the service may still
  // be sending.
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  // Makes later writes fail without counting as a close, so closes tells only how often Close
  // itself was called.
  void Break() {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::mutex mu;
  std::vector<std::string> frames;
  bool closed = false;
  int closes = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The settings are process-wide, so the old folders are remembered before they are replaced and
  // TearDown can put them back for other tests.
  void SetUp() override {
    ASSERT_TRUE(global_var::Init().ok());
    savedArchive = global_var::FinisTaskGobDir;
    savedExcel = global_var::StoreExcelDir;
    global_var::FinisTaskGobDir = archive.path();
    global_var::StoreExcelDir = files.path();
    service = impl::NewServiceImpl();
  }
  void TearDown() override {
    // The service goes first, while the settings still name this test's folders and the pending
    // counter still exists.
    service.reset();
    global_var::FinisTaskGobDir = savedArchive;
    global_var::StoreExcelDir = savedExcel;
  }

  // Hands a delta over and counts it until its afterFunc ran.
  AfterFunc Counted() {
    // Counted before the delta is handed over; otherwise Wait could return before the service had
    // taken the delta. The callback uses the fixture, so a test that sends deltas has to wait for
    // them before it ends.
    pending.Add();
    return [this] { pending.Done(); };
  }
  // Admission comes before registration, the order a run needs. The assertion is inside a helper,
  // so a refusal ends only this function and the test body goes on.
  void Start(const std::string& prefix, const std::string& tag, const std::string& title,
             utils::clock::WallTime start = kStart) {
    ASSERT_FALSE(service->SetTagStart(prefix, tag));
    service->RegisterTag(tag, title, "describe of " + title, start);
  }
  // Both numbers are increments, not totals: (3, 0) followed by (0, 1) gives three tasks with one
  // finished.
  void Count(const std::string& tag, int32_t begun, int32_t finished) {
    service->ReceiveTaskCountDelta(cd::NewTaskCountDelta(tag, begun, finished), Counted());
  }
  // 2 is the depth and 7 the task id, which is how they appear in the navigation log text:
  // "taskId:7, bizId:biz, 深度:2".
  void TaskErr(const std::string& tag, const std::string& msg) {
    service->ReceiveTaskErrDelta(cd::NewTaskErrDelta(tag, 2, 7, "biz", msg), Counted());
  }
  // All three counts are equal, so the delta describes a table whose rows were all created.
  void Store(const std::string& tag, const std::string& table, int64_t created) {
    auto result = NewDataStoreResult();
    auto t = NewTableStoreResult();
    t->Count = created;
    t->NeedCreateCount = created;
    t->SuccessCreateCount = created;
    result->TableResultMap.emplace(table, std::move(t));
    service->ReceiveStoreResultDelta(cd::NewDataStoreResultDelta(tag, std::move(result)),
                                     Counted());
  }

  testing::TempDir archive, files;
  std::string savedArchive, savedExcel;
  std::shared_ptr<impl::ServiceImpl> service;
  utils::WaitCounter pending;
};

// No run is registered here: admission alone reserves the tag and its prefix. A tag stays known
// after its run finishes, while a prefix is refused only if it occurs in the tag of a current run.
TEST_F(ServiceTest, AdmissionRefusesAKnownTagAndAPrefixOfACurrentRun) {
  const std::string busy = "任务已存在，请不要重复提交，任务tagPrefix:[t_id_1_ab]";
  EXPECT_FALSE(service->SetTagStart("t_id_1_abc", "t_id_1_abc_100"));
  // A second run of the same definition and biz id while the first is current.
  EXPECT_EQ(service->SetTagStart("t_id_1_abc", "t_id_1_abc_101").message(),
            "任务已存在，请不要重复提交，任务tagPrefix:[t_id_1_abc]");
  // The prefix test is a substring test: "ab" is a leading part of the running "abc".
  EXPECT_EQ(service->SetTagStart("t_id_1_ab", "t_id_1_ab_101").message(), busy);
  // A different definition id makes the prefix differ, and "t_id_2_abc" occurs in no current tag.
  EXPECT_FALSE(service->SetTagStart("t_id_2_abc", "t_id_2_abc_101"));

  service->SetTagFinish("t_id_1_abc_100");
  // The same second again: the finished tag stays known.
  EXPECT_EQ(service->SetTagStart("t_id_1_abc", "t_id_1_abc_100").message(),
            "任务已存在，请不要重复提交，任务tag:[t_id_1_abc_100]");
  // A later second: the prefix only matches a finished tag.
  EXPECT_FALSE(service->SetTagStart("t_id_1_abc", "t_id_1_abc_102"));
}

TEST_F(ServiceTest, SnapshotsBeforeAndAfterTheFirstDeltas) {
  // Before any run is admitted the snapshot is an empty object, without even the chart keys.
  EXPECT_EQ(Value(service->GetCurrentRootTaskData()), Value::object());
  EXPECT_EQ(Value(service->GetFinishedRootTaskData()), Value::object());

  // Admitted but not registered yet: the chart keys are there, null, and no run is listed.
  ASSERT_FALSE(service->SetTagStart("p_a", "p_a_1"));
  Value current = service->GetCurrentRootTaskData();
  EXPECT_EQ(current, Value::parse(R"({"current_progress_line_chart":null,
      "current_task_count_bar_chart":null,"current_time_cost_line_chart":null,"tasks":null})"));

  service->RegisterTag("p_a_1", "A", "describe", kStart);
  Count("p_a_1", 3, 0);
  Count("p_a_1", 0, 1);
  service->ReceiveCostTimeDelta(cd::NewCostTimeDelta("p_a_1", 4, kStart), Counted());
  // Deltas are completed through callbacks, so the snapshot is read only after all three have
  // reported back.
  pending.Wait();
  current = service->GetCurrentRootTaskData();
  ASSERT_EQ(current["tasks"].size(), 1u);
  EXPECT_EQ(current["tasks"][0]["task_count"], 3);
  EXPECT_EQ(current["tasks"][0]["finish_task_count"], 1);
  const Value& progress = current["current_progress_line_chart"]["series"][0]["data"];
  ASSERT_EQ(progress.size(), 2u);
  // One point per count delta: 0 of 3, then 1 of 3. The digits are those of single precision when
  // 1/3 is rounded first and then multiplied by 100; double precision would print a different
  // number.
  EXPECT_EQ(MarshalJson(progress), "[0,33.333336]");
  EXPECT_EQ(current["current_task_count_bar_chart"]["labels"],
            Value::array({"A > " + global_var::FormatTime(kStart)}));
  EXPECT_EQ(current["current_time_cost_line_chart"]["series"][0]["data"], Value::array({4}));
}

TEST_F(ServiceTest, ErrorsAndStoreResultAreHandedOverThenTheRunIsArchived) {
  Start("t_id_7_x", "t_id_7_x_1", "TaskId 7 > BizId x");
  // The workbook has to exist before the finished snapshot is read, because the snapshot names an
  // attachment only while its file can be found.
  std::ofstream(fs::path(files.path()) / "book_1.xlsx") << "workbook";
  TaskErr("t_id_7_x_1", "navigate_error:[404]");
  TaskErr("t_id_7_x_1", "element not found");
  Store("t_id_7_x_1", "film", 2);
  // Same table again, so the counts add up: 2 + 3 = 5 created rows.
  Store("t_id_7_x_1", "film", 3);
  Count("t_id_7_x_1", 2, 2);
  pending.Wait();
  // Given as a full path; the finished view shows only the file name, book_1.xlsx.
  service->SetAttachResult("t_id_7_x_1", files.path() + "/book_1.xlsx");

  auto stored = service->GetDataStoreResult("t_id_7_x_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->TableResultMap.at("film")->SuccessCreateCount, 5);
  std::vector<utils::errors::SpiderError> errs = service->GetTaskErr("t_id_7_x_1");
  ASSERT_EQ(errs.size(), 2u);  // the navigation error is kept like any other
  EXPECT_EQ(errs[0].ErrMsg, "navigate_error:[404]");
  EXPECT_EQ(errs[1].ErrMsg, "element not found");
  // Reading the errors takes them away, so a second call finds none. A caller has to keep the
  // first result.
  EXPECT_TRUE(service->GetTaskErr("t_id_7_x_1").empty());

  service->SetTagFinish("t_id_7_x_1");
  // The store result is available only until the run finishes, so it must be fetched before
  // SetTagFinish.
  EXPECT_FALSE(service->GetDataStoreResult("t_id_7_x_1"));
  EXPECT_EQ(Value(service->GetCurrentRootTaskData()), Value::object());
  Value finished = service->GetFinishedRootTaskData();
  ASSERT_EQ(finished["tasks"].size(), 1u);
  const Value& run = finished["tasks"][0];
  EXPECT_EQ(run["tag"], "t_id_7_x_1");
  EXPECT_EQ(run["task_count"], 2);
  // Both errors count as failed tasks, but only the one starting with navigate_error counts as a
  // navigation error as well.
  EXPECT_EQ(run["err_task_count"], 2);
  EXPECT_EQ(run["navigate_err_count"], 1);
  EXPECT_EQ(run["has_attach_file"], true);
  EXPECT_EQ(run["attach_full_name"], "book_1.xlsx");
  EXPECT_EQ(finished["finished_task_count_bar_chart"],
            Value::parse(R"({"series":[{"name":"已执行任务数","type":"bar","data":[2]}],
                "labels":["TaskId 7 > BizId x > )" +
                         global_var::FormatTime(kStart) + R"("]})"));

  // The attachment is gone: the next snapshot no longer names it.
  fs::remove(fs::path(files.path()) / "book_1.xlsx");
  EXPECT_EQ(service->GetFinishedRootTaskData()["tasks"][0]["attach_full_name"], nullptr);
}

// Start times are compared by whole seconds. r_a starts 900 ms after r_b but in the same second,
// so the tag decides and r_b comes first; a comparison by milliseconds would swap them.
TEST_F(ServiceTest, FinishedRunsSortLatestFirstAndKeepTagOrderWithinASecond) {
  const utils::clock::WallTime later = kStart + std::chrono::seconds(60);
  Start("r_a", "r_a_1", "a", kStart + std::chrono::milliseconds(900));
  Start("r_b", "r_b_1", "b", kStart);
  Start("r_c", "r_c_1", "c", later);
  for (const char* tag : {"r_a_1", "r_b_1", "r_c_1"}) service->SetTagFinish(tag);
  Value finished = service->GetFinishedRootTaskData();
  std::vector<std::string> order;
  for (const Value& run : finished["tasks"]) order.push_back(run["tag"]);
  // r_a and r_b started in the same second: descending tag order.
  EXPECT_EQ(order, (std::vector<std::string>{"r_c_1", "r_b_1", "r_a_1"}));
  // The chart keeps the descending tag order.
  EXPECT_EQ(finished["finished_task_count_bar_chart"]["labels"][0],
            "c > " + global_var::FormatTime(later));
}

// The folder is missing when the run finishes, so no record can be written. The run still leaves
// the current ones, and the snapshot keeps its keys with an empty chart and null tasks, unlike the
// empty object seen when no run has finished.
TEST_F(ServiceTest, AMissingArchiveFolderLeavesTheRunOutOfTheFinishedSnapshot) {
  global_var::FinisTaskGobDir = archive.path() + "/missing";
  Start("m_a", "m_a_1", "a");
  service->SetTagFinish("m_a_1");
  EXPECT_EQ(Value(service->GetFinishedRootTaskData()), Value::parse(R"({
      "finished_task_count_bar_chart":{"series":[{"name":"已执行任务数","type":"bar","data":[]}],
        "labels":[]},
      "tasks":null})"));
}

TEST_F(ServiceTest, DeltasOfAnUnknownRunAreDroppedButStillCompleted) {
  auto socket = std::make_shared<FakeSocket>();
  std::mutex lock;
  // The listener factory returns a function that takes the connection and its lock. The service
  // works with a pointer to that lock, so the mutex has to live as long as deltas can still be
  // sent.
  service->NewBoardcastListener(WebSocket_TaskErr)(socket, &lock);
  TaskErr("never_registered", "boom");
  Count("never_registered", 1, 0);
  service->ReceiveCostTimeDelta(cd::NewCostTimeDelta("never_registered", 1, kStart), Counted());
  // Returns only if each callback ran, even though the run is unknown. A dropped delta without its
  // completion would leave the test waiting here.
  pending.Wait();
  EXPECT_TRUE(socket->Frames().empty());
  EXPECT_TRUE(service->GetTaskErr("never_registered").empty());
}

TEST_F(ServiceTest, AFailedListenerIsRemovedAndTheOthersKeepReceiving) {
  Start("l_a", "l_a_1", "a");
  auto good = std::make_shared<FakeSocket>();
  auto broken = std::make_shared<FakeSocket>();
  std::mutex lock;
  auto add = service->NewBoardcastListener(WebSocket_TaskErr);
  add(good, &lock);
  add(broken, &lock);
  // Broken after it was added, so the failure shows up at the first broadcast and not at
  // registration.
  broken->Break();
  TaskErr("l_a_1", "first");
  TaskErr("l_a_1", "navigate_error:[500]");
  pending.Wait();
  std::vector<std::string> frames = good->Frames();
  ASSERT_EQ(frames.size(), 2u);
  Value first = Value::parse(frames[0]);
  // Each delta yields one frame. The first carries the ordinary error; the second carries the
  // navigation error, whose code 500 is taken out of the brackets in the message.
  EXPECT_EQ(first["err_count"], 1);
  EXPECT_EQ(first["err_logs"][0]["err_msg"], "first");
  Value second = Value::parse(frames[1]);
  EXPECT_EQ(second["navigate_err_count"], 1);
  EXPECT_EQ(second["navigate_err_logs"], Value::array({"错误码:500, taskId:7, bizId:biz, 深度:2"}));

  // Per-execution records go out as their own JSON; the broken socket got nothing.
  auto newTask = std::make_shared<FakeSocket>();
  service->NewBoardcastListener(WebSocket_NewTask)(newTask, &lock);
  service->ReceiveNewTaskDelta(
      cd::NewNewTaskDelta(7, "http://x/$biz_id", "b1", "b1", cd::kNormalPage, 1), Counted());
  pending.Wait();
  ASSERT_EQ(newTask->Frames().size(), 1u);
  EXPECT_EQ(Value::parse(newTask->Frames()[0])["url"], "http://x/b1");
  EXPECT_TRUE(broken->Frames().empty());

  // An unknown scene gives an empty function, so a caller has to test the result before calling
  // it.
  EXPECT_FALSE(service->NewBoardcastListener("nope"));
  EXPECT_FALSE(service->RecycleBoardcastListener("nope"));
}

TEST_F(ServiceTest, Handlers) {
  http::Request request;
  struct Case {
    std::string scene;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {Http_DashCurrent, 200, "{}"},
      {Http_DashFinish, 200, "{}"},
      {"progress", 400, "服务器内部异常, ResultMapFunc未配置, bizScene:[progress]"},
  };
  // The two dashboard scenes answer with an empty object when there are no runs. "progress" has no
  // result function for HTTP, so it gets status 400 and a message naming the scene.
  for (const Case& c : cases) {
    http::Response response = service->GetHttpHandler(c.scene).Handler(request);
    EXPECT_EQ(response.status, c.status) << c.scene;
    EXPECT_EQ(response.body, c.body) << c.scene;
  }
  // Built by hand to reach the other refusal: the result function exists but returns nothing,
  // which is reported differently from a scene without a function.
  model::resp_handler::HttpHandler empty{"dash_current", [] { return std::optional<ValueMap>(); }};
  EXPECT_EQ(empty.Handler(request).body, "服务器内部异常, resultMap为空, bizScene:[dash_current]");

  auto progress = service->GetWebSocketHandler(WebSocket_Progress);
  // The same scene returns the same handler each time, so its connections share one lock; another
  // scene has a handler of its own.
  EXPECT_EQ(service->GetWebSocketHandler(WebSocket_Progress), progress);
  EXPECT_EQ(&service->GetWebSocketHandler(WebSocket_Progress)->connLock(), &progress->connLock());
  EXPECT_NE(service->GetWebSocketHandler(WebSocket_CostTime), progress);
}

// The accepted connection of a WebSocket route.
class FakeUpgrade : public http::Upgrade {
 public:
  explicit FakeUpgrade(std::shared_ptr<http::WebSocket> s) : socket(std::move(s)) {}
  Result<std::shared_ptr<http::WebSocket>> Accept() override { return socket; }
  std::shared_ptr<http::WebSocket> socket;
};

// A client that stops reading after three heartbeats: its connection is unregistered and closed.
class ClosingSocket : public FakeSocket {
 public:
  Error SendText(std::string_view text) override {
    // Frames and Break each take the lock and release it before the base SendText locks again.
    // Holding it across these calls would deadlock, since the mutex is not recursive. Three frames
    // are stored, and the fourth write finds the socket closed.
    if (Frames().size() == 3) Break();
    return FakeSocket::SendText(text);
  }
};

TEST_F(ServiceTest, HeartbeatsUntilTheFirstFailedWriteThenUnregistersAndCloses) {
  auto socket = std::make_shared<ClosingSocket>();
  std::vector<std::string> events;
  // The lambdas refer to the handler while it is still being constructed. That works because they
  // run only later, when a connection is registered or recycled.
  model::resp_handler::WebSocketHandler handler(
      "progress",
      [&](std::shared_ptr<http::WebSocket> c, std::mutex* lock) {
        EXPECT_EQ(c, socket);
        EXPECT_EQ(lock, &handler.connLock());
        events.push_back("register");
      },
      [&](http::WebSocket* c) {
        EXPECT_EQ(c, socket.get());
        events.push_back("recycle");
      });
  http::Request request;
  FakeUpgrade upgrade(socket);
  // Registers the connection and sends the first heartbeat itself. The three HeartBeat calls then
  // make writes two, three and four, and the fourth fails.
  handler.WSHeartBeatHandler(request, upgrade);
  // The scene's timer: the fourth heartbeat fails.
  for (int i = 0; i < 3; ++i) handler.HeartBeat();
  EXPECT_EQ(events, (std::vector<std::string>{"register", "recycle"}));
  EXPECT_EQ(socket->Frames(), std::vector<std::string>(3, R"({"heart":"heart"})"));
  // Exactly one close: the break inside the socket is not counted, so this one comes from the
  // handler after the failed write.
  EXPECT_EQ(socket->closes, 1);
}

}  // namespace
}  // namespace trawlmate::spider_engine::task_result

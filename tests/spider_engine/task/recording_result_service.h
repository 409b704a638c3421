// A result service for engine tests: a recorder around a real result service. Every delta is
// noted as it is handed in and forwarded; once the real service has handled it, the note joins
// what the recorder shows and waiters are woken, so a test can add the deltas of a run up. Every
// other call (admission, registration, attachment, finish, results, snapshots) goes to the real
// service; registrations and attachments are noted too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spider_engine/task_result/service.h"

namespace trawlmate::testing {

namespace cd = spider_engine::channel_delta;

struct TableCounts {
  int64_t Count = 0, NeedCreate = 0, SuccessCreate = 0, NeedUpdate = 0, SuccessUpdate = 0,
          Failed = 0;
};

struct ExecutionRecord {
  int64_t TaskId = 0;
  std::string BizId, CurrentBizId, Json;
  int PageType = 0;
  int32_t Total = 0, FinishCount = 0;
  double Progress = 0;
  std::string ErrorMsg;
};

struct TaskErrRecord {
  int32_t Depth = 0;
  int64_t TaskId = 0;
  std::string BizId, ErrMsg;
};

class RecordingResultService : public spider_engine::task_result::Service {
 public:
  // Records around `real`; a fresh result service of its own when none is given.
  explicit RecordingResultService(std::shared_ptr<spider_engine::task_result::Service> real = {});
  ~RecordingResultService() override;

  Error SetTagStart(const std::string& tagPrefix, const std::string& tag) override;
  void RegisterTag(const std::string& tag, const std::string& title, const std::string& describe,
                   utils::clock::WallTime startTime) override;
  void ReceiveTaskCountDelta(cd::TaskCountDeltaPtr d,
                             spider_engine::task_result::AfterFunc f) override;
  void ReceiveStoreResultDelta(cd::DataStoreResultDeltaPtr d,
                               spider_engine::task_result::AfterFunc f) override;
  void ReceiveTaskErrDelta(cd::TaskErrDeltaPtr d, spider_engine::task_result::AfterFunc f) override;
  void ReceiveValueCheckDelta(cd::ValueCheckDeltaPtr d,
                              spider_engine::task_result::AfterFunc f) override;
  void ReceiveOptimizeErrDelta(cd::OptimizeErrDeltaPtr d,
                               spider_engine::task_result::AfterFunc f) override;
  void ReceiveFieldNotExistDelta(cd::TaskFieldNotExistDeltaPtr d,
                                 spider_engine::task_result::AfterFunc f) override;
  void ReceiveCostTimeDelta(cd::CostTimeDeltaPtr d,
                            spider_engine::task_result::AfterFunc f) override;
  void ReceiveNewTaskDelta(cd::NewTaskDeltaPtr d, spider_engine::task_result::AfterFunc f) override;
  void ReceiveFinishTaskDelta(cd::FinishTaskDeltaPtr d,
                              spider_engine::task_result::AfterFunc f) override;
  void ReceiveErrorTaskDelta(cd::ErrorTaskDeltaPtr d,
                             spider_engine::task_result::AfterFunc f) override;
  void SetAttachResult(const std::string& tag, const std::string& fileName) override;
  void SetTagFinish(const std::string& tag) override;
  std::vector<utils::errors::SpiderError> GetTaskErr(const std::string& tag) override;
  spider_engine::chrome_action::model::result::DataStoreResultPtr GetDataStoreResult(
      const std::string& tag) override;
  ValueMap GetCurrentRootTaskData() override;
  ValueMap GetFinishedRootTaskData() override;
  spider_engine::task_result::model::resp_handler::HttpHandler GetHttpHandler(
      const std::string& bizScene) override;
  std::shared_ptr<spider_engine::task_result::model::resp_handler::WebSocketHandler>
  GetWebSocketHandler(const std::string& bizScene) override;

  // What arrived so far (copies, taken under the lock).
  struct Snapshot {
    int64_t begun = 0, finished = 0;
    int taskCountDeltas = 0, costTimeDeltas = 0, storeResultDeltas = 0;
    std::vector<ExecutionRecord> newTasks, finishTasks, errorTasks;
    std::vector<TaskErrRecord> taskErrs;
    std::vector<TaskErrRecord> retries;  // the retry records of the error feed
    std::vector<std::string> fieldNotExistTags, valueCheckTags, optimizeErrTags;
    std::vector<cd::LabelListMap> valueChecks;
    std::map<std::string, TableCounts> tables;
    std::map<std::string, std::string> attachments;  // tag -> file name
    std::vector<std::string> registered;             // tags
  };
  Snapshot Get() const;
  // Waits until `pred` holds for what arrived, or `limit` passes; returns whether it holds.
  bool WaitFor(const std::function<bool(const Snapshot&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(300)) const;
  // Makes the handling of the next delta throw before it is recorded (afterFunc must still run).
  void ThrowInBuilderOnce() {
    std::lock_guard lock(mu_);
    throwOnce_ = true;
  }
  // Makes every missing-field report throw at the caller instead of being taken: a fault inside
  // a task's execution.
  void ThrowOnFieldNotExist() { throwOnFieldNotExist_ = true; }

 private:
  // The afterFunc handed to the real service: records `note`, wakes the waiters, then runs the
  // engine's `afterFunc`.
  spider_engine::task_result::AfterFunc Noted(std::function<void(Snapshot&)> note,
                                              spider_engine::task_result::AfterFunc afterFunc);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Snapshot s_;
  bool throwOnce_ = false;
  std::atomic<bool> throwOnFieldNotExist_{false};
  // Last: its pools stop (calling the afterFuncs still queued) while the rest is alive.
  std::shared_ptr<spider_engine::task_result::Service> real_;
};

}  // namespace trawlmate::testing

// The status deltas a run reports while it works: counts of executions begun and finished, task
// errors, missing fields, value-check hits, optimizer errors, store results, cost times, and one
// record per begun, finished and failed execution. Records are pooled: the `New...` constructors
// take one from its reuse pool and fill every field; dropping the pointer resets it and gives it
// back. The three per-execution records also give themselves back through `GetJson`, which
// writes the text the dashboard shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "utils/clock/clock.h"
#include "utils/pool/reuse_pool.h"

namespace trawlmate::spider_engine::channel_delta {

// Page type of an execution.
inline constexpr int kNormalPage = 0;
inline constexpr int kStaticPage = 1;
inline constexpr int kDynamicPage = 2;

using LabelListMap = chrome_action::model::result::LabelListMap;
using LabelErrMap = chrome_action::model::result::LabelErrMap;
using DataStoreResultPtr = chrome_action::model::result::DataStoreResultPtr;

// "taskId:%d, bizId:%s, depth:%d" of one execution.
std::string TaskTag(int64_t taskId, const std::string& bizId, int32_t depth);

// Where a run stands as its operator steers it. A stop cannot be taken back: a stopping run ends
// stopped.
enum class RunState { kRunning, kPaused, kStopping, kStopped };
// "running", "paused", "stopping", "stopped": the dashboard's and the API's names.
const char* RunStateName(RunState state);

struct TaskCountDelta {
  std::string Tag;
  int32_t CountDelta = 0;         // executions begun
  int32_t FinishCountDelta = 0;   // executions finished
  int32_t StoppedCountDelta = 0;  // executions dropped unrun because the run was stopped
  std::optional<RunState> State;  // the run's new state; unset: unchanged
  void Reset();
};

struct TaskErrDelta {
  std::string Tag;
  int32_t Depth = 0;
  int64_t TaskId = 0;
  std::string BizId;
  std::string ErrMsg;
  // A failed attempt that is tried again: shown in the run's error log as it happens, but not an
  // error of the run (no error count, not among the run's task errors).
  bool Retry = false;
  void Reset();
};

struct TaskFieldNotExistDelta {
  std::string Tag;
  std::string TaskTag;
  int64_t TaskId = 0;
  LabelListMap FieldNotExistMap;
  void Reset();
};

struct ValueCheckDelta {
  std::string Tag;
  std::string TaskTag;
  int64_t TaskId = 0;
  LabelListMap ValueCheckMap;
  void Reset();
};

struct OptimizeErrDelta {
  std::string Tag;
  std::string TaskTag;
  int64_t TaskId = 0;
  LabelErrMap OptimizeErrMap;
  void Reset();
};

struct DataStoreResultDelta {
  std::string Tag;
  DataStoreResultPtr StoreResult;
  void Reset();
};

struct CostTimeDelta {
  std::string Tag;
  int32_t CostSecond = 0;
  utils::clock::WallTime EndTime{};
  void Reset();
};

struct NewTaskDelta {
  int64_t TaskId = 0;
  std::string Url;  // the definition's URL template
  std::string BizId;
  std::string CurrentBizId;
  int PageType = kNormalPage;
  int32_t Total = 0;  // executions begun in the run, this one included
  void Reset();
};

struct FinishTaskDelta {
  int64_t TaskId = 0;
  std::string Url;
  std::string BizId;
  int32_t CostSecond = 0;
  std::string CurrentBizId;
  int PageType = kNormalPage;
  double Progress = 0;  // percent
  int32_t FinishCount = 0;
  void Reset();
};

struct ErrorTaskDelta {
  int64_t TaskId = 0;
  std::string Url;
  std::string BizId;
  std::string CurrentBizId;
  int PageType = kNormalPage;
  std::string ErrorMsg;
  void Reset();
};

using TaskCountDeltaPtr = utils::pool::Pooled<TaskCountDelta>;
using TaskErrDeltaPtr = utils::pool::Pooled<TaskErrDelta>;
using TaskFieldNotExistDeltaPtr = utils::pool::Pooled<TaskFieldNotExistDelta>;
using ValueCheckDeltaPtr = utils::pool::Pooled<ValueCheckDelta>;
using OptimizeErrDeltaPtr = utils::pool::Pooled<OptimizeErrDelta>;
using DataStoreResultDeltaPtr = utils::pool::Pooled<DataStoreResultDelta>;
using CostTimeDeltaPtr = utils::pool::Pooled<CostTimeDelta>;
using NewTaskDeltaPtr = utils::pool::Pooled<NewTaskDelta>;
using FinishTaskDeltaPtr = utils::pool::Pooled<FinishTaskDelta>;
using ErrorTaskDeltaPtr = utils::pool::Pooled<ErrorTaskDelta>;

TaskCountDeltaPtr NewTaskCountDelta(std::string tag, int32_t countDelta, int32_t finishCountDelta);
// Executions dropped unrun by a stop.
TaskCountDeltaPtr NewTaskStoppedDelta(std::string tag, int32_t stoppedCountDelta);
// The run's state changed.
TaskCountDeltaPtr NewRunStateDelta(std::string tag, RunState state);
TaskErrDeltaPtr NewTaskErrDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                std::string errMsg);
// The record of one retry: ErrMsg "retry <retry>/<retries> of task <taskId> : <error>".
TaskErrDeltaPtr NewTaskRetryDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                  int retry, int retries, const std::string& errMsg);
// A record of the error feed that is no failure, shown as a retry is (a back-off of a host, a
// page robots.txt forbids): ErrMsg the text.
TaskErrDeltaPtr NewTaskNoticeDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                   std::string text);
TaskFieldNotExistDeltaPtr NewTaskFieldNotExistDelta(std::string tag, std::string taskTag,
                                                    int64_t taskId, LabelListMap fieldNotExistMap);
ValueCheckDeltaPtr NewValueCheckDelta(std::string tag, std::string taskTag, int64_t taskId,
                                      LabelListMap valueCheckMap);
OptimizeErrDeltaPtr NewOptimizeErrDelta(std::string tag, std::string taskTag, int64_t taskId,
                                        LabelErrMap optimizeErrMap);
DataStoreResultDeltaPtr NewDataStoreResultDelta(std::string tag, DataStoreResultPtr storeResult);
CostTimeDeltaPtr NewCostTimeDelta(std::string tag, int32_t costSecond,
                                  utils::clock::WallTime endTime);
NewTaskDeltaPtr NewNewTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                std::string currentBizId, int pageType, int32_t total);
FinishTaskDeltaPtr NewFinishTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                      int32_t costSecond, std::string currentBizId, int pageType,
                                      double progress, int32_t finishCount);
ErrorTaskDeltaPtr NewErrorTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                    std::string currentBizId, int pageType, std::string errorMsg);

// The dashboard's JSON text of a per-execution record (keys in alphabetical order; "page_type"
// and "page" only for known page types, "page" only for paged ones). The record goes back to its
// pool: call once per record.
std::string GetJson(NewTaskDeltaPtr delta);
std::string GetJson(FinishTaskDeltaPtr delta);
std::string GetJson(ErrorTaskDeltaPtr delta);

}  // namespace trawlmate::spider_engine::channel_delta

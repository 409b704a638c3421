/*
 * Builds the status records of a run and turns the three per-execution kinds into JSON text. A
 * constructor takes a record from its pool and sets only the fields it has arguments for, so the
 * others hold their defaults only because Reset ran when the record was last given back. URLs
 * travel through the records as templates, and the business id is put in when GetJson writes the
 * text. GetJson consumes its record, so a caller that still needs a field must read it first.
 */
#include "spider_engine/channel_delta/channel_delta.h"

#include <fmt/format.h>

#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::channel_delta {

namespace {

using utils::pool::Take;

// Page-type names of the begun and finished records, and of the failed ones.
const char* ExecutionPageTypeName(int pageType) {
  // A type outside the three known ones gives null, which PutCommon takes as the sign to leave out
  // the page keys.
  switch (pageType) {
    case kNormalPage:
      return "详情页";
    case kStaticPage:
      return "目录页-静态分页";
    case kDynamicPage:
      return "目录页-动态分页";
    default:
      return nullptr;
  }
}

const char* ErrorPageTypeName(int pageType) {
  // The wording differs from that of the begun and finished records for all three types, so the
  // two tables can't be merged without changing the text of failed records.
  switch (pageType) {
    case kNormalPage:
      return "普通页面";
    case kStaticPage:
      return "静态分页";
    case kDynamicPage:
      return "动态分页";
    default:
      return nullptr;
  }
}

// The keys every per-execution record shares.
void PutCommon(Value& out, int64_t taskId, const std::string& url, const std::string& bizId,
               const std::string& currentBizId, int pageType, const char* typeName) {
  out["task_id"] = taskId;
  // The template is filled with bizId, not currentBizId: the latter shows up only under "page".
  out["url"] = chrome_action::model::conf::ReplaceBizId(url, bizId);
  // For an unknown type, say 7, the shared part ends here with just "task_id" and "url".
  if (typeName == nullptr) return;
  out["page_type"] = typeName;
  // A normal page (0) has a "page_type" but no "page"; types 1 and 2 have both.
  if (pageType == kStaticPage || pageType == kDynamicPage) out["page"] = currentBizId;
}

}  // namespace

const char* RunStateName(RunState state) {
  // Without a default case, the compiler can warn when a new state is added but not named here.
  switch (state) {
    case RunState::kRunning:
      return "running";
    case RunState::kPaused:
      return "paused";
    case RunState::kStopping:
      return "stopping";
    case RunState::kStopped:
      return "stopped";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "running";
}

// TaskTag(7, "a1", 2) gives "taskId:7, bizId:a1, depth:2".
std::string TaskTag(int64_t taskId, const std::string& bizId, int32_t depth) {
  return fmt::format("taskId:{}, bizId:{}, depth:{}", taskId, bizId, depth);
}

// Assigning a fresh value puts each field back to its initializer in the header, so a field added
// later is covered without a change here. This matters for fields that a constructor leaves alone:
// a stale State or Retry would otherwise show up in the next record.
void TaskCountDelta::Reset() { *this = TaskCountDelta(); }
void TaskErrDelta::Reset() { *this = TaskErrDelta(); }
void TaskFieldNotExistDelta::Reset() { *this = TaskFieldNotExistDelta(); }
void ValueCheckDelta::Reset() { *this = ValueCheckDelta(); }
void OptimizeErrDelta::Reset() { *this = OptimizeErrDelta(); }
void DataStoreResultDelta::Reset() { *this = DataStoreResultDelta(); }
void CostTimeDelta::Reset() { *this = CostTimeDelta(); }
void NewTaskDelta::Reset() { *this = NewTaskDelta(); }
void FinishTaskDelta::Reset() { *this = FinishTaskDelta(); }
void ErrorTaskDelta::Reset() { *this = ErrorTaskDelta(); }

// The stopped count stays 0 and State stays unset, so this record reports no change of state.
TaskCountDeltaPtr NewTaskCountDelta(std::string tag, int32_t countDelta, int32_t finishCountDelta) {
  auto d = Take<TaskCountDelta>();
  d->Tag = std::move(tag);
  d->CountDelta = countDelta;
  d->FinishCountDelta = finishCountDelta;
  return d;
}

TaskCountDeltaPtr NewTaskStoppedDelta(std::string tag, int32_t stoppedCountDelta) {
  auto d = Take<TaskCountDelta>();
  d->Tag = std::move(tag);
  d->StoppedCountDelta = stoppedCountDelta;
  return d;
}

TaskCountDeltaPtr NewRunStateDelta(std::string tag, RunState state) {
  auto d = Take<TaskCountDelta>();
  d->Tag = std::move(tag);
  // State is optional, so even kRunning, the first enumerator, differs from "unchanged"; all
  // counts stay 0.
  d->State = state;
  return d;
}

// Retry is left false, which makes the record count as an error of the run; the two constructors
// below build on this one and then set the flag.
TaskErrDeltaPtr NewTaskErrDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                std::string errMsg) {
  auto d = Take<TaskErrDelta>();
  d->Tag = std::move(tag);
  d->Depth = depth;
  d->TaskId = taskId;
  d->BizId = std::move(bizId);
  d->ErrMsg = std::move(errMsg);
  return d;
}

TaskErrDeltaPtr NewTaskRetryDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                  int retry, int retries, const std::string& errMsg) {
  // The order in which arguments are evaluated is unspecified, so the message must not read tag or
  // bizId, which are moved from in the same call. For retry 2 of 3 of task 7 with the error
  // "timeout" it reads "retry 2/3 of task 7 : timeout".
  auto d = NewTaskErrDelta(std::move(tag), depth, taskId, std::move(bizId),
                           fmt::format("retry {}/{} of task {} : {}", retry, retries, taskId, errMsg));
  d->Retry = true;
  return d;
}

TaskErrDeltaPtr NewTaskNoticeDelta(std::string tag, int32_t depth, int64_t taskId, std::string bizId,
                                   std::string text) {
  auto d = NewTaskErrDelta(std::move(tag), depth, taskId, std::move(bizId), std::move(text));
  // Nothing is being retried: the flag is set because it keeps the record out of the run's error
  // count while its text still reaches the log.
  d->Retry = true;
  return d;
}

TaskFieldNotExistDeltaPtr NewTaskFieldNotExistDelta(std::string tag, std::string taskTag,
                                                    int64_t taskId, LabelListMap fieldNotExistMap) {
  auto d = Take<TaskFieldNotExistDelta>();
  d->Tag = std::move(tag);
  d->TaskTag = std::move(taskTag);
  d->TaskId = taskId;
  // The map is taken by value and moved on, so a caller that passes it with std::move avoids
  // copying the lists.
  d->FieldNotExistMap = std::move(fieldNotExistMap);
  return d;
}

ValueCheckDeltaPtr NewValueCheckDelta(std::string tag, std::string taskTag, int64_t taskId,
                                      LabelListMap valueCheckMap) {
  auto d = Take<ValueCheckDelta>();
  d->Tag = std::move(tag);
  d->TaskTag = std::move(taskTag);
  d->TaskId = taskId;
  d->ValueCheckMap = std::move(valueCheckMap);
  return d;
}

OptimizeErrDeltaPtr NewOptimizeErrDelta(std::string tag, std::string taskTag, int64_t taskId,
                                        LabelErrMap optimizeErrMap) {
  auto d = Take<OptimizeErrDelta>();
  d->Tag = std::move(tag);
  d->TaskTag = std::move(taskTag);
  d->TaskId = taskId;
  d->OptimizeErrMap = std::move(optimizeErrMap);
  return d;
}

DataStoreResultDeltaPtr NewDataStoreResultDelta(std::string tag, DataStoreResultPtr storeResult) {
  auto d = Take<DataStoreResultDelta>();
  d->Tag = std::move(tag);
  // A null result is stored as it is; nothing here checks it.
  d->StoreResult = std::move(storeResult);
  return d;
}

CostTimeDeltaPtr NewCostTimeDelta(std::string tag, int32_t costSecond,
                                  utils::clock::WallTime endTime) {
  auto d = Take<CostTimeDelta>();
  d->Tag = std::move(tag);
  d->CostSecond = costSecond;
  d->EndTime = endTime;
  return d;
}

NewTaskDeltaPtr NewNewTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                std::string currentBizId, int pageType, int32_t total) {
  auto d = Take<NewTaskDelta>();
  // Still the template at this point; GetJson fills it in.
  d->TaskId = taskId;
  d->Url = std::move(url);
  d->BizId = std::move(bizId);
  d->CurrentBizId = std::move(currentBizId);
  d->PageType = pageType;
  d->Total = total;
  return d;
}

FinishTaskDeltaPtr NewFinishTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                      int32_t costSecond, std::string currentBizId, int pageType,
                                      double progress, int32_t finishCount) {
  auto d = Take<FinishTaskDelta>();
  d->TaskId = taskId;
  d->Url = std::move(url);
  d->BizId = std::move(bizId);
  d->CostSecond = costSecond;
  d->CurrentBizId = std::move(currentBizId);
  d->PageType = pageType;
  // Stored as given, in percent, with no clamping to 0..100.
  d->Progress = progress;
  d->FinishCount = finishCount;
  return d;
}

ErrorTaskDeltaPtr NewErrorTaskDelta(int64_t taskId, std::string url, std::string bizId,
                                    std::string currentBizId, int pageType, std::string errorMsg) {
  auto d = Take<ErrorTaskDelta>();
  d->TaskId = taskId;
  d->Url = std::move(url);
  d->BizId = std::move(bizId);
  d->CurrentBizId = std::move(currentBizId);
  d->PageType = pageType;
  d->ErrorMsg = std::move(errorMsg);
  return d;
}

// The pointer is taken by value, so the record goes back to its pool when the parameter is
// destroyed, after the text has been built from it.
std::string GetJson(NewTaskDeltaPtr delta) {
  // A null pointer gives an empty string, which is not valid JSON, rather than an empty object.
  if (!delta) return "";
  Value out = Value::object();
  PutCommon(out, delta->TaskId, delta->Url, delta->BizId, delta->CurrentBizId, delta->PageType,
            ExecutionPageTypeName(delta->PageType));
  out["total"] = delta->Total;
  return MarshalJson(out);
}

std::string GetJson(FinishTaskDeltaPtr delta) {
  if (!delta) return "";
  Value out = Value::object();
  PutCommon(out, delta->TaskId, delta->Url, delta->BizId, delta->CurrentBizId, delta->PageType,
            ExecutionPageTypeName(delta->PageType));
  // The order of these assignments doesn't show in the text, as the keys come out alphabetically.
  out["finish_count"] = delta->FinishCount;
  out["cost_second"] = delta->CostSecond;
  out["progress"] = delta->Progress;
  return MarshalJson(out);
}

std::string GetJson(ErrorTaskDeltaPtr delta) {
  if (!delta) return "";
  Value out = Value::object();
  // Failed records take their type names from the error table, unlike the two overloads above.
  PutCommon(out, delta->TaskId, delta->Url, delta->BizId, delta->CurrentBizId, delta->PageType,
            ErrorPageTypeName(delta->PageType));
  out["error_msg"] = delta->ErrorMsg;
  return MarshalJson(out);
}

}  // namespace trawlmate::spider_engine::channel_delta

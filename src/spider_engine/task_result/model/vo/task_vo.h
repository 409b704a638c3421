// What the dashboard sees of a run: the live view of a current run (`SingleTaskVO`), the record
// kept of a finished one (`FinishTaskResult`) and the change objects pushed to the dashboard after
// each status record. The statistics consumers fill the views; these functions only build, convert
// and write them. Nothing here locks: whoever shares a view between threads guards it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "spider_engine/task_result/model/vo/chart_line.h"
#include "spider_engine/task_result/model/vo/log_record.h"
#include "utils/clock/clock.h"
#include "utils/errors/spider_error.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::vo {

// Label -> (field label -> count), behind the value-check, missing-field and optimizer charts.
using GridCountMap = std::map<std::string, std::map<std::string, int64_t>>;

// The part a current run's view and a finished run's record have in common. Counts only grow;
// charts stay null until the first record of their kind; log lists grow by one entry per record.
struct TaskStatsVO {
  std::string Tag;
  std::string Title;
  std::string Describe;
  utils::clock::WallTime StartTime{};  // not written to JSON
  std::string StartTimeStr;            // StartTime in TimeLocal with TimeFormat
  int32_t TaskCount = 0;
  int32_t FinishTaskCount = 0;
  std::string CostTime;  // from StartTime to the last task-count record, as in "2m5.0345s"
  // A current run: "running", "paused" or "stopping"; a finished one: "finished" or "stopped"
  // (see FinishedState).
  std::string State;
  int32_t StoppedTaskCount = 0;  // executions dropped unrun because the run was stopped

  CountChartPtr NavigateErrBarChart;
  std::vector<std::string> NavigateErrLogs;
  int32_t NavigateErrCount = 0;

  CountChartPtr ValueCheckBarChart;
  std::vector<ValueCheckLog> ValueCheckLogs;
  int32_t ValueCheckCount = 0;  // flagged fields

  int32_t ErrorTaskCount = 0;  // navigation and other task errors
  std::vector<utils::errors::SpiderError> ErrLogs;
  int32_t ErrCount = 0;  // other task errors

  StoreChartPtr TableResultBarChart;
  std::vector<FailedStoreId> FailedStoreIdLogs;
  int32_t FailedStoreCount = 0;

  CountChartPtr FieldNotExistBarChart;
  std::vector<FieldNotExistLog> FieldNotExistLogs;
  int32_t FieldNotExistCount = 0;  // table entries

  CountChartPtr OptimizeErrBarChart;
  std::vector<OptimizeErrLog> OptimizeErrLogs;
  int32_t OptimizeErrCount = 0;  // records
};

struct SingleTaskVO : TaskStatsVO {
  std::map<std::string, int64_t> NavigateErrCountMap;  // navigation error type -> count
  GridCountMap ValueCheckCountMap;
  GridCountMap FieldNotExistCountMap;
  GridCountMap OptimizeCountMap;  // optimizer type key -> (field label -> count)
  chrome_action::model::result::DataStoreResultPtr DataStoreResult;  // merged; null until one
  bool HasAttachFile = false;
  std::optional<std::string> AttachFullName;
};
using SingleTaskVOPtr = std::shared_ptr<SingleTaskVO>;

struct FinishTaskResult : TaskStatsVO {
  bool HasAttachFile = false;
  // Always set by the conversion; null only when a stored record is read back without it.
  std::optional<std::string> AttachFullName;
};

// The state a finished run is archived with: "stopped" when it was stopped, else "finished".
std::string FinishedState(const std::string& currentState);

// A view with the given values, StartTimeStr, state "running", and empty counts, logs and charts.
SingleTaskVOPtr NewSingleTaskVO(const std::string& tag, const std::string& title,
                                const std::string& describe, utils::clock::WallTime startTime);

// The record of a finished run: the common part and the attachment flag of the view, and the
// attachment's file name without folders ("" when the view has none). Charts are shared with the
// view, which is meant to be dropped right after.
FinishTaskResult ConvertToFinishTaskResult(const SingleTaskVO& vo);

Value ToValue(const SingleTaskVO& vo);
Value ToValue(const FinishTaskResult& result);

// Log windows of the change objects: the last kLogWindow entries of a list, oldest first, and the
// offset of the first of them in the whole list, so that a client can number entries and skip
// those it already shows. The window of an empty list is null.
inline constexpr size_t kLogWindow = 10;

// Change objects, built from a view right after a record has been folded into it.
ValueMap GetTaskCountChangeResult(const SingleTaskVO& vo);
ValueMap GetDataStoreChangeResult(const SingleTaskVO& vo);
ValueMap GetTaskErrChangeResult(const SingleTaskVO& vo);
ValueMap GetNavigateErrChangeResult(const SingleTaskVO& vo);
ValueMap GetFieldNotExistChangeResult(const SingleTaskVO& vo);
ValueMap GetValueCheckChangeResult(const SingleTaskVO& vo);
ValueMap GetOptimizeErrResult(const SingleTaskVO& vo);

}  // namespace trawlmate::spider_engine::task_result::model::vo

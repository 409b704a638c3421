/*
 * Creates the live view of a run, converts it to the finished record, and writes both as JSON
 * along with the smaller change objects. StatsMap writes the common part with whole log lists,
 * while the change objects carry one kind of statistic each and, through PutWindow, only the tail
 * of its log. All of them read the view they are given without changing it, and the JSON they
 * return holds the state at the time of the call.
 */
#include "spider_engine/task_result/model/vo/task_vo.h"

#include "global_var/settings.h"
#include "spider_engine/channel_delta/channel_delta.h"

namespace trawlmate::spider_engine::task_result::model::vo {

namespace {

// The keys the view and the record share.
ValueMap StatsMap(const TaskStatsVO& vo) {
  // The change objects below use the same key names for the same fields, so renaming a key here
  // means renaming it there too.
  return ValueMap{
      {"tag", vo.Tag},
      {"title", vo.Title},
      {"describe", vo.Describe},
      {"start_time_str", vo.StartTimeStr},
      {"task_count", vo.TaskCount},
      {"finish_task_count", vo.FinishTaskCount},
      {"cost_time", vo.CostTime},
      {"state", vo.State},
      {"stopped_task_count", vo.StoppedTaskCount},
      {"navigate_err_bar_chart", ToValue(vo.NavigateErrBarChart)},
      {"navigate_err_logs", ListValue(vo.NavigateErrLogs)},
      {"navigate_err_count", vo.NavigateErrCount},
      {"value_check_bar_chart", ToValue(vo.ValueCheckBarChart)},
      {"value_check_logs", ListValue(vo.ValueCheckLogs)},
      {"value_check_count", vo.ValueCheckCount},
      {"err_task_count", vo.ErrorTaskCount},
      {"err_logs", ListValue(vo.ErrLogs)},
      {"err_count", vo.ErrCount},
      {"table_result_bar_chart", ToValue(vo.TableResultBarChart)},
      {"failed_store_id_logs", ListValue(vo.FailedStoreIdLogs)},
      {"failed_store_count", vo.FailedStoreCount},
      {"field_not_exist_bar_chart", ToValue(vo.FieldNotExistBarChart)},
      {"field_not_exist_logs", ListValue(vo.FieldNotExistLogs)},
      {"field_not_exist_count", vo.FieldNotExistCount},
      {"optimize_err_bar_chart", ToValue(vo.OptimizeErrBarChart)},
      {"optimize_err_logs", ListValue(vo.OptimizeErrLogs)},
      {"optimize_err_count", vo.OptimizeErrCount},
  };
}

// The window of a log list and its offset, under the list's key and the offset key.
template <typename T>
void PutWindow(ValueMap& out, const char* listKey, const char* offsetKey,
               const std::vector<T>& list) {
  // With 23 entries the offset is 13 and the window holds entries 13 to 22; with 10 or fewer the
  // offset is 0. The size test must come first, because the unsigned subtraction would wrap for a
  // shorter list.
  size_t offset = list.size() > kLogWindow ? list.size() - kLogWindow : 0;
  out[listKey] = ListValue(list.begin() + offset, list.end());
  out[offsetKey] = static_cast<int64_t>(offset);
}

}  // namespace

SingleTaskVOPtr NewSingleTaskVO(const std::string& tag, const std::string& title,
                                const std::string& describe, utils::clock::WallTime startTime) {
  // Counts start at zero and charts as null pointers, so a new view writes its charts and log
  // lists as null until something is recorded.
  auto vo = std::make_shared<SingleTaskVO>();
  vo->Tag = tag;
  vo->Title = title;
  vo->Describe = describe;
  vo->StartTime = startTime;
  vo->StartTimeStr = global_var::FormatTime(startTime, global_var::TimeFormat);
  // FinishedState compares against names from RunStateName, so the state has to be set from the
  // same function.
  vo->State = channel_delta::RunStateName(channel_delta::RunState::kRunning);
  return vo;
}

// Only the common part is written: the count maps, the merged store result and the attachment
// fields of the view stay internal.
Value ToValue(const SingleTaskVO& vo) { return StatsMap(vo); }

Value ToValue(const FinishTaskResult& result) {
  ValueMap out = StatsMap(result);
  out["has_attach_file"] = result.HasAttachFile;
  // Both branches are wrapped in Value because the conditional operator needs one common type. A
  // missing name writes null, an empty one "".
  out["attach_full_name"] = result.AttachFullName ? Value(*result.AttachFullName) : Value(nullptr);
  return out;
}

std::string FinishedState(const std::string& currentState) {
  using channel_delta::RunState;
  using channel_delta::RunStateName;
  // A run archived while still stopping counts as stopped. Every other state, "paused" included,
  // ends as "finished".
  if (currentState == RunStateName(RunState::kStopping) ||
      currentState == RunStateName(RunState::kStopped)) {
    return RunStateName(RunState::kStopped);
  }
  return "finished";
}

FinishTaskResult ConvertToFinishTaskResult(const SingleTaskVO& vo) {
  FinishTaskResult result;
  // The cast assigns just the shared base part. Log lists are copied, charts are shared by
  // pointer, and the count maps and store result stay behind with the view.
  static_cast<TaskStatsVO&>(result) = vo;
  // Must follow the base assignment, which would otherwise overwrite it with the live state.
  result.State = FinishedState(vo.State);
  result.HasAttachFile = vo.HasAttachFile;
  std::string name;
  if (vo.AttachFullName) {
    const std::string& path = *vo.AttachFullName;
    // "out/run1/a.xlsx" has its last slash at 8 and gives "a.xlsx"; a path without a slash is kept
    // whole.
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Assigned even when the name is empty, so the converted record holds "" and not null.
  result.AttachFullName = std::move(name);
  return result;
}

ValueMap GetTaskCountChangeResult(const SingleTaskVO& vo) {
  // Counters and state only, with no chart or log, which keeps this object small however long the
  // run gets.
  return ValueMap{{"tag", vo.Tag},
                  {"task_count", vo.TaskCount},
                  {"finish_task_count", vo.FinishTaskCount},
                  {"cost_time", vo.CostTime},
                  {"state", vo.State},
                  {"stopped_task_count", vo.StoppedTaskCount}};
}

ValueMap GetDataStoreChangeResult(const SingleTaskVO& vo) {
  // The chart is sent whole each time; only the failed-id log is cut to a window.
  ValueMap out{{"tag", vo.Tag},
               {"table_result_bar_chart", ToValue(vo.TableResultBarChart)},
               {"failed_store_count", vo.FailedStoreCount}};
  PutWindow(out, "failed_store_id_logs", "failed_store_offset", vo.FailedStoreIdLogs);
  return out;
}

ValueMap GetTaskErrChangeResult(const SingleTaskVO& vo) {
  // Ordinary task errors have no chart. err_task_count also includes navigation errors, so it can
  // be larger than err_count.
  ValueMap out{{"tag", vo.Tag}, {"err_task_count", vo.ErrorTaskCount}, {"err_count", vo.ErrCount}};
  PutWindow(out, "err_logs", "err_offset", vo.ErrLogs);
  return out;
}

ValueMap GetNavigateErrChangeResult(const SingleTaskVO& vo) {
  // err_task_count is sent here as well, since a navigation error counts towards that total too.
  ValueMap out{{"tag", vo.Tag},
               {"navigate_err_bar_chart", ToValue(vo.NavigateErrBarChart)},
               {"err_task_count", vo.ErrorTaskCount},
               {"navigate_err_count", vo.NavigateErrCount}};
  PutWindow(out, "navigate_err_logs", "navigate_err_offset", vo.NavigateErrLogs);
  return out;
}

ValueMap GetFieldNotExistChangeResult(const SingleTaskVO& vo) {
  // The count is of table entries while the log has one entry per record, so the count cannot be
  // used as the log's length.
  ValueMap out{{"tag", vo.Tag},
               {"field_not_exist_bar_chart", ToValue(vo.FieldNotExistBarChart)},
               {"field_not_exist_count", vo.FieldNotExistCount}};
  PutWindow(out, "field_not_exist_logs", "field_not_exist_offset", vo.FieldNotExistLogs);
  return out;
}

ValueMap GetValueCheckChangeResult(const SingleTaskVO& vo) {
  // The count is of flagged fields: one record flagging three fields adds 3 here but a single log
  // entry.
  ValueMap out{{"tag", vo.Tag},
               {"value_check_bar_chart", ToValue(vo.ValueCheckBarChart)},
               {"value_check_count", vo.ValueCheckCount}};
  PutWindow(out, "value_check_logs", "value_check_offset", vo.ValueCheckLogs);
  return out;
}

ValueMap GetOptimizeErrResult(const SingleTaskVO& vo) {
  ValueMap out{{"tag", vo.Tag},
               {"optimize_err_bar_chart", ToValue(vo.OptimizeErrBarChart)},
               {"optimize_err_count", vo.OptimizeErrCount}};
  // After 12 records the window holds the last 10 and the offset is 2, so a client already showing
  // entries up to 10 adds only entry 11.
  PutWindow(out, "optimize_err_logs", "optimize_err_offset", vo.OptimizeErrLogs);
  return out;
}

}  // namespace trawlmate::spider_engine::task_result::model::vo

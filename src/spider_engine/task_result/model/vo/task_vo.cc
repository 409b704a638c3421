#include "spider_engine/task_result/model/vo/task_vo.h"

#include "global_var/settings.h"

namespace trawlmate::spider_engine::task_result::model::vo {

namespace {

// The keys the view and the record share.
ValueMap StatsMap(const TaskStatsVO& vo) {
  return ValueMap{
      {"tag", vo.Tag},
      {"title", vo.Title},
      {"describe", vo.Describe},
      {"start_time_str", vo.StartTimeStr},
      {"task_count", vo.TaskCount},
      {"finish_task_count", vo.FinishTaskCount},
      {"cost_time", vo.CostTime},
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

}  // namespace

SingleTaskVOPtr NewSingleTaskVO(const std::string& tag, const std::string& title,
                                const std::string& describe, utils::clock::WallTime startTime) {
  auto vo = std::make_shared<SingleTaskVO>();
  vo->Tag = tag;
  vo->Title = title;
  vo->Describe = describe;
  vo->StartTime = startTime;
  vo->StartTimeStr = global_var::FormatTime(startTime, global_var::TimeFormat);
  return vo;
}

Value ToValue(const SingleTaskVO& vo) { return StatsMap(vo); }

Value ToValue(const FinishTaskResult& result) {
  ValueMap out = StatsMap(result);
  out["has_attach_file"] = result.HasAttachFile;
  out["attach_full_name"] = result.AttachFullName ? Value(*result.AttachFullName) : Value(nullptr);
  return out;
}

}  // namespace trawlmate::spider_engine::task_result::model::vo

/*
 * Folds the deltas of a run into its view: store results, task errors, missing fields, value
 * checks and optimizer errors. Each function adds to the view's running totals and then redraws
 * the matching chart from those totals, so a chart is never patched in place. Detailed log entries
 * for errors and field checks are kept only while ShowLog is on, but the counts grow either way.
 * Nothing here takes a lock, so the caller has to guard the view.
 */
#include "spider_engine/task_result/model/po/view_stats.h"

#include <fmt/format.h>

#include "global_var/settings.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::task_result::model::po {

namespace {

// Redraws a count chart from its counts: the labels in descending order, and per label one bar
// per field label, holding the count at the label's position and 0 elsewhere. No counts, no
// chart change.
void RebuildGrid(const vo::GridCountMap& counts, vo::CountChartPtr& chart) {
  if (counts.empty()) return;
  if (!chart) chart = std::make_shared<vo::ChartLine<int32_t>>();
  chart->Series.clear();
  chart->Labels.clear();
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) chart->Labels.push_back(it->first);
  size_t j = 0;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it, ++j) {
    for (const auto& [field, count] : it->second) {
      // With counts {a: {x: 2}, b: {y: 1}} the labels are b, a, and the bars are y = {1, 0} and x
      // = {0, 2}. Each bar is as long as the label list, so its one count lands under its own
      // label.
      vo::Line<int32_t> line{field, vo::kChartTypeBar, std::vector<int32_t>(counts.size(), 0)};
      line.Data[j] = static_cast<int32_t>(count);
      chart->Series.push_back(std::move(line));
    }
  }
}

std::string TaskLabel(int64_t taskId, const std::string& name) {
  return fmt::format("taskId_{}:{}", taskId, name);
}

}  // namespace

void ConsumeStoreResultDelta(channel_delta::DataStoreResultDelta& delta, vo::SingleTaskVO& view) {
  // A failed store reports no result: the view stays as it is.
  if (!delta.StoreResult) return;
  if (!view.DataStoreResult) {
    view.DataStoreResult = std::move(delta.StoreResult);
  } else {
    view.DataStoreResult->Merge(std::move(delta.StoreResult));
  }

  if (!view.TableResultBarChart) {
    view.TableResultBarChart = std::make_shared<vo::ChartLine<int64_t>>();
    // Set once, as the labels are fixed; the five values pushed for each table below must keep
    // this order.
    view.TableResultBarChart->Labels = {"总条数", "需要新增的条数", "成功新增的条数",
                                        "需要更新的条数", "更新成功的条数"};
  }
  // The merged result holds the totals so far, so the bars are drawn anew; adding to the old ones
  // would show a table twice.
  view.TableResultBarChart->Series.clear();
  for (const auto& [table, result] : view.DataStoreResult->TableResultMap) {
    if (!result) continue;
    // Each record holds every failed id so far, so the newest one of a table says it all.
    if (!result->FailedCreateFieldArr.empty() || !result->FailedUpdateFieldArr.empty()) {
      view.FailedStoreIdLogs.push_back(
          vo::NewFailedStoreId(table, result->FailedCreateFieldArr, result->FailedUpdateFieldArr,
                               result->Errors));
      ++view.FailedStoreCount;
    }
    view.TableResultBarChart->Series.push_back(
        {table,
         vo::kChartTypeBar,
         {result->Count, result->NeedCreateCount, result->SuccessCreateCount,
          result->NeedUpdateCount, result->SuccessUpdateCount}});
  }
}

std::pair<bool, utils::errors::SpiderError> ConsumeTaskErrDelta(
    const channel_delta::TaskErrDelta& delta, vo::SingleTaskVO& view) {
  utils::errors::SpiderError err{delta.TaskId, delta.Depth, delta.BizId, delta.ErrMsg};
  // A failed attempt that will be retried refreshes the cost time and may be logged, but raises no
  // error count. Its first result is false even if the error is a navigation error, because the
  // check for that comes later.
  if (delta.Retry) {
    if (global_var::ShowLog) view.ErrLogs.push_back(err);
    view.CostTime = utils::clock::FormatDuration(
        std::chrono::duration_cast<utils::clock::Duration>(utils::clock::Now() - view.StartTime));
    return {false, std::move(err)};
  }
  auto [navigation, errorType] = err.IsNavigateErr();
  // An error goes to one of two counts, navigation or other, and ErrorTaskCount grows for both.
  if (navigation) {
    ++view.NavigateErrCountMap[errorType];
    if (global_var::ShowLog) {
      view.NavigateErrLogs.push_back(fmt::format("错误码:{}, taskId:{}, bizId:{}, 深度:{}",
                                                 errorType, delta.TaskId, delta.BizId,
                                                 delta.Depth));
    }
    ++view.NavigateErrCount;
  } else {
    if (global_var::ShowLog) view.ErrLogs.push_back(err);
    ++view.ErrCount;
  }
  ++view.ErrorTaskCount;

  // Without any navigation error so far the chart stays null. Otherwise there is one bar per error
  // type, in descending order, under the single label.
  if (!view.NavigateErrCountMap.empty()) {
    if (!view.NavigateErrBarChart) {
      view.NavigateErrBarChart = std::make_shared<vo::ChartLine<int32_t>>();
      view.NavigateErrBarChart->Labels = {"错误码数量"};
    }
    auto& series = view.NavigateErrBarChart->Series;
    series.clear();
    for (auto it = view.NavigateErrCountMap.rbegin(); it != view.NavigateErrCountMap.rend(); ++it)
      series.push_back({it->first, vo::kChartTypeBar, {static_cast<int32_t>(it->second)}});
  }
  return {navigation, std::move(err)};
}

void ConsumeFieldNotExist(const channel_delta::TaskFieldNotExistDelta& delta,
                          vo::SingleTaskVO& view) {
  if (global_var::ShowLog) {
    vo::FieldNotExistLog log{delta.TaskTag, {}};
    for (const auto& [table, labels] : delta.FieldNotExistMap) {
      // A table with no missing labels gets no log entry, though it still adds to
      // FieldNotExistCount below.
      if (!labels.empty()) log.TableFields.push_back(vo::NewTableFieldNotExistLog(table, labels));
    }
    view.FieldNotExistLogs.push_back(std::move(log));
  }
  for (const auto& [table, labels] : delta.FieldNotExistMap) {
    // The task id is part of the key, so the same table in two tasks gives two chart labels, such
    // as "taskId_7:goods" and "taskId_8:goods".
    std::string key = TaskLabel(delta.TaskId, table);
    for (const auto& label : labels) ++view.FieldNotExistCountMap[key][label];
    ++view.FieldNotExistCount;  // one per table, however many fields it misses
  }
  RebuildGrid(view.FieldNotExistCountMap, view.FieldNotExistBarChart);
}

void ConsumeValueCheck(const channel_delta::ValueCheckDelta& delta, vo::SingleTaskVO& view) {
  if (global_var::ShowLog) {
    vo::ValueCheckLog log{delta.TaskTag, {}};
    for (const auto& [checker, labels] : delta.ValueCheckMap) {
      if (!labels.empty()) log.CheckerResults.push_back(vo::NewCheckerField(checker, labels));
    }
    view.ValueCheckLogs.push_back(std::move(log));
  }
  for (const auto& [checker, labels] : delta.ValueCheckMap) {
    std::string key = TaskLabel(delta.TaskId, checker);
    for (const auto& label : labels) {
      // The key enters the map only when a label is counted, so a checker with an empty list adds
      // no chart label.
      ++view.ValueCheckCountMap[key][label];
      ++view.ValueCheckCount;  // one per flagged field
    }
  }
  RebuildGrid(view.ValueCheckCountMap, view.ValueCheckBarChart);
}

void ConsumeOptimizeErr(const channel_delta::OptimizeErrDelta& delta, vo::SingleTaskVO& view) {
  if (global_var::ShowLog) {
    vo::OptimizeErrLog log{delta.TaskTag, {}};
    for (const auto& [optimizer, fields] : delta.OptimizeErrMap) {
      for (const auto& [label, msg] : fields)
        log.TagFields.push_back(vo::NewOptimizeErrField(optimizer, label, msg));
    }
    view.OptimizeErrLogs.push_back(std::move(log));
  }
  ++view.OptimizeErrCount;  // one per record, however many fields failed
  // Counted by optimizer alone: the chart compares optimizers across the run's tasks.
  for (const auto& [optimizer, fields] : delta.OptimizeErrMap) {
    // Counts per failed field, unlike OptimizeErrCount: a record with 3 failed fields adds 3 here
    // and 1 there.
    for (const auto& entry : fields) ++view.OptimizeCountMap[optimizer][entry.first];
  }
  RebuildGrid(view.OptimizeCountMap, view.OptimizeErrBarChart);
}

}  // namespace trawlmate::spider_engine::task_result::model::po

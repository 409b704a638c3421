/*
 * Keeps submitted and finished counts per run and redraws two shared charts from them on each
 * count delta. A delta first updates the maps, then the run's view, then the bar chart, which
 * shows the latest counts, and the progress chart, which shows a history with one time label per
 * delta. That history lives in the line map and the label list; the published chart is a copy of
 * it limited to current runs. The snapshot readers take the same lock as the rebuild.
 */
#include "spider_engine/task_result/model/po/task_count_stats.h"

#include "global_var/settings.h"
#include "spider_engine/task_result/model/po/run_labels.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::task_result::model::po {

namespace {

// A run that has not reported yet counts as 0 and gets no map entry, which operator[] would have
// added.
int32_t CountOf(const std::unordered_map<std::string, int32_t>& counts, const std::string& tag) {
  auto it = counts.find(tag);
  return it == counts.end() ? 0 : it->second;
}

// Finished out of submitted, in percent, in single precision; 0 before anything was submitted.
float Progress(int32_t submitted, int32_t finished) {
  if (submitted == 0) return 0;
  // Divided as floats: 3 of 8 gives 0.375 and then 37.5, where an integer division would give 0.
  return static_cast<float>(finished) / static_cast<float>(submitted) * 100.0f;
}

}  // namespace

void TaskCountStats::ConsumeTaskCountDelta(const spider_engine::channel_delta::TaskCountDelta& delta,
                                           vo::SingleTaskVO& view, const RunLookup& runs) {
  // The lookups take the result service's locks: read them before taking ours.
  std::vector<RunLabel> current = CurrentRunLabels(runs);
  utils::clock::WallTime now = utils::clock::Now();

  std::lock_guard lock(mu_);
  if (delta.CountDelta != 0)
    TaskCountMap[delta.Tag] = CountOf(TaskCountMap, delta.Tag) + delta.CountDelta;
  if (delta.FinishCountDelta != 0)
    FinishTaskCountMap[delta.Tag] = CountOf(FinishTaskCountMap, delta.Tag) + delta.FinishCountDelta;

  // Stopped tasks are summed in the view itself, while the two counts below are copied from the
  // maps.
  view.StoppedTaskCount += delta.StoppedCountDelta;
  if (delta.State) view.State = channel_delta::RunStateName(*delta.State);
  view.TaskCount = CountOf(TaskCountMap, delta.Tag);
  view.FinishTaskCount = CountOf(FinishTaskCountMap, delta.Tag);
  view.CostTime = utils::clock::FormatDuration(
      std::chrono::duration_cast<utils::clock::Duration>(now - view.StartTime));

  if (!CurrentProgressLineChart)
    CurrentProgressLineChart = std::make_shared<vo::ChartLine<float>>();
  if (!CurrentTaskCountBarChart)
    CurrentTaskCountBarChart = std::make_shared<vo::ChartLine<int32_t>>();
  CurrentProgressLineChart->Series.clear();
  CurrentProgressLineChart->Labels.clear();
  CurrentTaskCountBarChart->Series.clear();
  CurrentTaskCountBarChart->Labels.clear();

  vo::Line<int32_t> submittedLine{"已提交任务数", vo::kChartTypeBar, {}};
  vo::Line<int32_t> finishedLine{"已执行任务数", vo::kChartTypeBar, {}};
  std::vector<std::string> runLabels;
  for (const auto& run : current) {
    runLabels.push_back(run.label);
    int32_t submitted = CountOf(TaskCountMap, run.tag);
    int32_t finished = CountOf(FinishTaskCountMap, run.tag);
    submittedLine.Data.push_back(submitted);
    finishedLine.Data.push_back(finished);
    // The line keeps the label the run had when the line was made; the bar chart's labels are
    // fresh on each rebuild.
    auto it = currentProgressLineMap.find(run.tag);
    if (it == currentProgressLineMap.end()) {
      it = currentProgressLineMap
               .emplace(run.tag, vo::Line<float>{run.label, vo::kChartTypeLine, {}})
               .first;
    }
    // Each current run gets a point, not just the one that reported.
    it->second.Data.push_back(Progress(submitted, finished));
  }
  CurrentTaskCountBarChart->Series = {std::move(submittedLine), std::move(finishedLine)};
  CurrentTaskCountBarChart->Labels = std::move(runLabels);

  currentProgressLabels.push_back(global_var::FormatTime(now, global_var::HourFormat));
  // Each call adds one label, so removing one is enough: the 31st brings the list back to 30.
  if (currentProgressLabels.size() > kMaxChartLabels) {
    currentProgressLabels.erase(currentProgressLabels.begin());
    // Every line loses its oldest value with the oldest label. A line too short to lose one
    // belongs to a run that no longer reports (or just began): it goes.
    for (auto it = currentProgressLineMap.begin(); it != currentProgressLineMap.end();) {
      auto& data = it->second.Data;
      // The reporting run's line is never dropped here and loses a value only beyond 30. Another
      // line goes once it has fewer than 3 values: a finished run's line of 30 is down to 2 after
      // 28 trims and goes with the 29th.
      if (it->first == delta.Tag) {
        if (data.size() > kMaxChartLabels) data.erase(data.begin());
      } else if (data.size() < 3) {
        it = currentProgressLineMap.erase(it);
        continue;
      } else {
        data.erase(data.begin());
      }
      ++it;
    }
  }

  // Looked up again because the trimming may have removed the line of a current run. The lines are
  // copied, so the history stays in the map.
  for (const auto& run : current) {
    auto it = currentProgressLineMap.find(run.tag);
    if (it != currentProgressLineMap.end()) CurrentProgressLineChart->Series.push_back(it->second);
  }
  CurrentProgressLineChart->Labels = currentProgressLabels;
}

void TaskCountStats::FinishTagRecycle(const std::string& tag) {
  std::lock_guard lock(mu_);
  TaskCountMap.erase(tag);
  FinishTaskCountMap.erase(tag);
}

Value TaskCountStats::ProgressChartValue() const {
  // The lock is held through the conversion, because a rebuild clears and refills this same chart
  // object in place.
  std::lock_guard lock(mu_);
  return vo::ToValue(CurrentProgressLineChart);
}

Value TaskCountStats::TaskCountChartValue() const {
  std::lock_guard lock(mu_);
  return vo::ToValue(CurrentTaskCountBarChart);
}

}  // namespace trawlmate::spider_engine::task_result::model::po

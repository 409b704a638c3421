// Progress and task-count charts shared by all current runs. The task-count worker folds each
// count delta in (counts per run, the run's view, both charts rebuilt); a run's finish drops its
// counts; the current snapshot reads the charts. One lock guards all of it, so a reader never sees
// a chart in the middle of a rebuild.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/model/po/run_lookup.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::po {

// Time labels kept on the progress and cost-time charts.
inline constexpr size_t kMaxChartLabels = 30;

class TaskCountStats {
 public:
  // Adds the delta to the run's counts, sets the view's counts and cost time, and rebuilds both
  // charts for the current runs of `runs`. The caller guards `view`.
  void ConsumeTaskCountDelta(const spider_engine::channel_delta::TaskCountDelta& delta,
                             vo::SingleTaskVO& view, const RunLookup& runs);
  // Drops the run's counts. The charts are not rebuilt; the run's progress line stays until the
  // label trimming removes it.
  void FinishTagRecycle(const std::string& tag);

  // The charts as JSON (null until the first count delta of the process).
  Value ProgressChartValue() const;   // "current_progress_line_chart"
  Value TaskCountChartValue() const;  // "current_task_count_bar_chart"

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int32_t> TaskCountMap;
  std::unordered_map<std::string, int32_t> FinishTaskCountMap;
  vo::ProgressChartPtr CurrentProgressLineChart;
  std::unordered_map<std::string, vo::Line<float>> currentProgressLineMap;
  std::vector<std::string> currentProgressLabels;
  vo::CountChartPtr CurrentTaskCountBarChart;
};

}  // namespace trawlmate::spider_engine::task_result::model::po

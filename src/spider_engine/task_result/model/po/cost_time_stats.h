// The cost-time chart shared by all current runs: the cost of each run's last finished task over
// time. The cost-time worker folds each cost delta in; a run's finish drops its value and line;
// the current snapshot reads the chart. One lock guards all of it, the reading of the current
// runs during a rebuild included, so a finished run's line never comes back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/model/po/run_lookup.h"
#include "spider_engine/task_result/model/vo/chart_line.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::po {

class CostTimeStats {
 public:
  // Records the run's last cost and rebuilds the chart with the delta's end time as new label.
  void ConsumeTimeCostDelta(const spider_engine::channel_delta::CostTimeDelta& delta,
                            const RunLookup& runs);
  // Drops the run's cost and line and, when the chart exists, redraws it from what is left.
  void FinishTagRecycle(const std::string& tag);

  // The chart as JSON (null until the first cost delta of the process):
  // "current_time_cost_line_chart".
  Value ChartValue() const;

 private:
  // Sets the chart's labels and series from the stored labels and lines. Holds mu_.
  void redraw();

  mutable std::mutex mu_;
  vo::CountChartPtr CurrentTimeCostLineChart;
  std::unordered_map<std::string, vo::Line<int32_t>> currentTimeCostLineMap{32};
  std::unordered_map<std::string, int32_t> costTimeMap;
  std::vector<std::string> currentTimeCostLabels;
};

}  // namespace trawlmate::spider_engine::task_result::model::po

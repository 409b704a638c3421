#include "spider_engine/task_result/model/po/cost_time_stats.h"

#include <algorithm>
#include <functional>

#include "global_var/settings.h"
#include "spider_engine/task_result/model/po/run_labels.h"
#include "spider_engine/task_result/model/po/task_count_stats.h"

namespace trawlmate::spider_engine::task_result::model::po {

void CostTimeStats::ConsumeTimeCostDelta(const spider_engine::channel_delta::CostTimeDelta& delta,
                                         const RunLookup& runs) {
  // The current runs are read under our lock: a run finishing meanwhile drops its line only
  // after this rebuild (its finish waits for the lock), never before it, which would draw the
  // line again for good. The lookups take the result service's locks one at a time, and none of
  // them is held while ours is taken.
  std::lock_guard lock(mu_);
  std::vector<RunLabel> current = CurrentRunLabels(runs);
  const bool isCurrent = std::any_of(current.begin(), current.end(),
                                     [&](const RunLabel& run) { return run.tag == delta.Tag; });
  // The cost of a run that has finished already would stay for good.
  if (isCurrent) costTimeMap[delta.Tag] = delta.CostSecond;

  if (!CurrentTimeCostLineChart)
    CurrentTimeCostLineChart = std::make_shared<vo::ChartLine<int32_t>>();

  currentTimeCostLabels.push_back(global_var::FormatTime(delta.EndTime, global_var::HourFormat));
  if (currentTimeCostLabels.size() > kMaxChartLabels)
    currentTimeCostLabels.erase(currentTimeCostLabels.begin());

  for (const auto& run : current) {
    auto it = currentTimeCostLineMap.find(run.tag);
    if (it == currentTimeCostLineMap.end()) {
      it = currentTimeCostLineMap
               .emplace(run.tag, vo::Line<int32_t>{run.label, vo::kChartTypeLine, {}})
               .first;
    }
    auto& data = it->second.Data;
    auto cost = costTimeMap.find(run.tag);
    data.push_back(cost == costTimeMap.end() ? 0 : cost->second);
    if (data.size() > kMaxChartLabels) data.erase(data.begin());
    // A run that began later is drawn from its start: zeros fill the time before it.
    if (data.size() < currentTimeCostLabels.size())
      data.insert(data.begin(), currentTimeCostLabels.size() - data.size(), 0);
  }
  redraw();
}

void CostTimeStats::FinishTagRecycle(const std::string& tag) {
  std::lock_guard lock(mu_);
  costTimeMap.erase(tag);
  currentTimeCostLineMap.erase(tag);
  if (CurrentTimeCostLineChart) redraw();
}

Value CostTimeStats::ChartValue() const {
  std::lock_guard lock(mu_);
  return vo::ToValue(CurrentTimeCostLineChart);
}

void CostTimeStats::redraw() {
  // Series in descending tag order, so that the same state always draws the same chart.
  std::vector<const std::pair<const std::string, vo::Line<int32_t>>*> lines;
  for (const auto& entry : currentTimeCostLineMap) lines.push_back(&entry);
  std::sort(lines.begin(), lines.end(), [](auto* a, auto* b) { return a->first > b->first; });
  CurrentTimeCostLineChart->Series.clear();
  for (auto* entry : lines) CurrentTimeCostLineChart->Series.push_back(entry->second);
  CurrentTimeCostLineChart->Labels = currentTimeCostLabels;
}

}  // namespace trawlmate::spider_engine::task_result::model::po

// The chart object the dashboard draws: series of values against x-axis labels. Three number
// types are used: single precision for progress, 32-bit integers for counts, 64-bit integers for
// store counts. A chart that does not exist yet is a null pointer and writes as JSON null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::vo {

inline constexpr const char* kChartTypeBar = "bar";
inline constexpr const char* kChartTypeLine = "line";

// One series: one value per label position.
template <typename N>
struct Line {
  std::string Name;       // legend
  std::string ChartType;  // kChartTypeBar or kChartTypeLine
  std::vector<N> Data;
};

template <typename N>
struct ChartLine {
  std::vector<Line<N>> Series;
  std::vector<std::string> Labels;
};

template <typename N>
using ChartLinePtr = std::shared_ptr<ChartLine<N>>;

using ProgressChartPtr = ChartLinePtr<float>;
using CountChartPtr = ChartLinePtr<int32_t>;
using StoreChartPtr = ChartLinePtr<int64_t>;

// A value holding the float so that it writes as the float's own shortest text (33.333336, not
// the 33.33333587646484 of the same number widened to a double).
Value Float32Value(float f);

// {"name":..,"type":..,"data":[..]}
Value ToValue(const Line<float>& line);
Value ToValue(const Line<int32_t>& line);
Value ToValue(const Line<int64_t>& line);

// {"series":[..],"labels":[..]}; a chart that exists writes its lists even when they are empty,
// so the page always gets lists to draw from. Null for an absent chart.
Value ToValue(const ChartLinePtr<float>& chart);
Value ToValue(const ChartLinePtr<int32_t>& chart);
Value ToValue(const ChartLinePtr<int64_t>& chart);

}  // namespace trawlmate::spider_engine::task_result::model::vo

/*
 * Turns chart objects into JSON values for the dashboard. The public overloads forward to two
 * templates: ChartValue walks the series and calls LineValue, which passes each number through the
 * Number overload of its type.
 */
#include "spider_engine/task_result/model/vo/chart_line.h"

#include <charconv>
#include <cmath>

namespace trawlmate::spider_engine::task_result::model::vo {

namespace {

// Overload choice keeps LineValue generic: floats take the text round trip of Float32Value, while
// int32_t is widened to int64_t without loss.
Value Number(float f) { return Float32Value(f); }
Value Number(int32_t n) { return Value(static_cast<int64_t>(n)); }
Value Number(int64_t n) { return Value(n); }

template <typename N>
Value LineValue(const Line<N>& line) {
  Value data = Value::array();
  for (N n : line.Data) data.push_back(Number(n));
  return Value::object({{"name", line.Name}, {"type", line.ChartType}, {"data", std::move(data)}});
}

template <typename N>
Value ChartValue(const ChartLinePtr<N>& chart) {
  // Without this check an absent chart would be dereferenced below.
  if (!chart) return nullptr;
  Value series = Value::array();
  for (const auto& line : chart->Series) series.push_back(LineValue(line));
  Value labels = Value::array();
  for (const auto& label : chart->Labels) labels.push_back(label);
  return Value::object({{"series", std::move(series)}, {"labels", std::move(labels)}});
}

}  // namespace

Value Float32Value(float f) {
  // Infinities and NaN skip the text round trip and are widened directly.
  if (!std::isfinite(f)) return Value(static_cast<double>(f));
  // The double nearest to the float's shortest text has that same text as its own shortest form.
  std::string text = FormatFloat32(f);
  // For 33.333336f the text "33.333336" is parsed as a double, which then prints as 33.333336
  // again.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Value(d);
}

Value ToValue(const Line<float>& line) { return LineValue(line); }
Value ToValue(const Line<int32_t>& line) { return LineValue(line); }
Value ToValue(const Line<int64_t>& line) { return LineValue(line); }

Value ToValue(const ChartLinePtr<float>& chart) { return ChartValue(chart); }
Value ToValue(const ChartLinePtr<int32_t>& chart) { return ChartValue(chart); }
Value ToValue(const ChartLinePtr<int64_t>& chart) { return ChartValue(chart); }

}  // namespace trawlmate::spider_engine::task_result::model::vo

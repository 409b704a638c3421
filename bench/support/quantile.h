// Figures of benchmark reports: a duration in milliseconds and a quantile of samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace trawlmate::bench {

template <typename Rep, typename Period>
double Ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The sample at rank q (0 .. 1) of the sorted samples, rounded to the nearest rank; 0 for none.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace trawlmate::bench

// Small helpers over lists.
#pragma once

#include <algorithm>
#include <vector>

namespace trawlmate::utils::list {

// Whether `value` occurs in `list` (a linear search, for short lists).
template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace trawlmate::utils::list

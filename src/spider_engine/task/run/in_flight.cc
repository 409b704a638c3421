/*
 * Keeps one record for each running execution in a map behind a single mutex: the first step
 * creates it, later steps replace the step and its start time, and the end erases it. A listing
 * copies the records under the lock, then sorts and formats the copy without it, so workers wait
 * for the copy at most.
 */
#include "spider_engine/task/run/in_flight.h"

#include <algorithm>
#include <vector>

namespace trawlmate::spider_engine::task::run {

namespace clock = utils::clock;

void InFlight::Step(const void* execution, const std::string& step,
                    const std::function<std::string()>& address) {
  const auto now = clock::SteadyNow();
  std::lock_guard lock(mu_);
  auto [it, added] = items_.try_emplace(execution);
  if (added) {
    // Called with the mutex held, so `address` must not call back into this object.
    it->second.address = address();
    it->second.since = now;
  }
  it->second.step = step;
  it->second.stepSince = now;
}

void InFlight::End(const void* execution) {
  std::lock_guard lock(mu_);
  items_.erase(execution);
}

size_t InFlight::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Value InFlight::List(clock::SteadyTime now) const {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    // The map is ordered by key, not by age, so every record is copied and the cut to kMaxListed
    // waits until after the sort.
    items.reserve(std::min(items_.size(), kMaxListed));
    for (const auto& [key, item] : items_) items.push_back(item);
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.since < b.since; });
  if (items.size() > kMaxListed) items.resize(kMaxListed);
  auto seconds = [&](clock::SteadyTime since) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  };
  Value out = Value::array();
  for (const Item& item : items) {
    out.push_back(Value{{"address", item.address},
                        {"step", item.step},
                        {"step_seconds", seconds(item.stepSince)},
                        {"seconds", seconds(item.since)}});
  }
  return out;
}

}  // namespace trawlmate::spider_engine::task::run

// What a run's executions in this process are doing now, for the dashboard: each execution's
// address, the step it is in and since when. An execution is listed from its first step to its
// end; the run tells both.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "utils/clock/clock.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task::run {

class InFlight {
 public:
  // The most executions a listing shows (a run has at most as many in flight as its tabs).
  static constexpr size_t kMaxListed = 200;

  // `execution` (any key unique while it runs) is in `step`; `address` is asked for at its first
  // step only.
  void Step(const void* execution, const std::string& step,
            const std::function<std::string()>& address);
  // The execution has ended.
  void End(const void* execution);
  size_t Size() const;
  // [{"address", "step", "step_seconds", "seconds"}, ...], the longest running first; the times
  // in whole seconds at `now`.
  Value List(utils::clock::SteadyTime now) const;

 private:
  struct Item {
    std::string address;
    std::string step;
    utils::clock::SteadyTime since;
    utils::clock::SteadyTime stepSince;
  };
  mutable std::mutex mu_;
  std::map<const void*, Item> items_;
};

}  // namespace trawlmate::spider_engine::task::run

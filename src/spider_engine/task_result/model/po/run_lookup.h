// What the shared charts read of the runs while they rebuild: the current tags, and each run's
// title and start time text. The result service answers these from its registry, its title map
// and its run views; each answer takes its own lock and releases it before returning, so a
// consumer never holds two of them at once.
#pragma once

#include <string>
#include <vector>

namespace trawlmate::spider_engine::task_result::model::po {

class RunLookup {
 public:
  virtual ~RunLookup() = default;
  // Current (unfinished) run tags in descending text order.
  virtual std::vector<std::string> CurrentTags() const = 0;
  // The run's title; "" when none is registered.
  virtual std::string Title(const std::string& tag) const = 0;
  // The run's start time text (StartTimeStr of its view); "" when it has no view.
  virtual std::string StartTimeStr(const std::string& tag) const = 0;
};

}  // namespace trawlmate::spider_engine::task_result::model::po

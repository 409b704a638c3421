// The run-tag registry: which runs are current and which have finished. Admission refuses a tag
// that is known (current or finished) and a prefix that a current tag contains, so two runs of
// the same definition and biz id never work at once. Entries are never removed: a finished tag can
// never start again during the life of the process. All methods may be called from any thread.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/result/result.h"

namespace trawlmate::spider_engine::task_result::model::po {

class TaskTagWithStatus {
 public:
  // Admits `tag` as current, or refuses with "任务已存在，请不要重复提交，任务tag:[%s]" when the
  // tag is known, or "任务已存在，请不要重复提交，任务tagPrefix:[%s]" when a current tag contains
  // `tagPrefix`.
  Error Start(const std::string& tagPrefix, const std::string& tag);
  // Marks `tag` finished (adding it when it was missing).
  void Finish(const std::string& tag);
  // The current, or the finished, tags in descending text order.
  std::vector<std::string> CurrentTags() const;
  std::vector<std::string> FinishedTags() const;

 private:
  std::vector<std::string> tagsWith(bool finished) const;

  mutable std::shared_mutex TaskTagMapLock;
  std::unordered_map<std::string, bool> TaskTagMap{16};  // tag -> finished
};

}  // namespace trawlmate::spider_engine::task_result::model::po

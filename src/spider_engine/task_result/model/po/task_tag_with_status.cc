/*
 * Holds a map from run tag to a finished flag. Start adds a tag as current after two checks,
 * Finish flips the flag, and both listings filter the map by it.
 */
#include "spider_engine/task_result/model/po/task_tag_with_status.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace trawlmate::spider_engine::task_result::model::po {

Error TaskTagWithStatus::Start(const std::string& tagPrefix, const std::string& tag) {
  // One exclusive lock spans both checks and the insert; otherwise two callers could both pass and
  // both be admitted.
  std::unique_lock lock(TaskTagMapLock);
  if (TaskTagMap.count(tag)) return Error::Fmt("任务已存在，请不要重复提交，任务tag:[{}]", tag);
  for (const auto& [known, finished] : TaskTagMap) {
    // The prefix may match anywhere in the tag, and an empty one matches every current tag.
    if (!finished && known.find(tagPrefix) != std::string::npos)
      return Error::Fmt("任务已存在，请不要重复提交，任务tagPrefix:[{}]", tagPrefix);
  }
  TaskTagMap.emplace(tag, false);
  return Error();
}

void TaskTagWithStatus::Finish(const std::string& tag) {
  std::unique_lock lock(TaskTagMapLock);
  TaskTagMap[tag] = true;
}

std::vector<std::string> TaskTagWithStatus::CurrentTags() const { return tagsWith(false); }
std::vector<std::string> TaskTagWithStatus::FinishedTags() const { return tagsWith(true); }

std::vector<std::string> TaskTagWithStatus::tagsWith(bool finished) const {
  std::vector<std::string> tags;
  {
    std::shared_lock lock(TaskTagMapLock);
    for (const auto& [tag, f] : TaskTagMap)
      if (f == finished) tags.push_back(tag);
  }
  // The map has no order of its own; sorting the copy needs no lock.
  std::sort(tags.begin(), tags.end(), std::greater<>());
  return tags;
}

}  // namespace trawlmate::spider_engine::task_result::model::po

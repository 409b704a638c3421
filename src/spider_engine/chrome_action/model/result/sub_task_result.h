// Sub-tasks offered by a page and the run-wide record that lets each (definition, biz id) pair
// through once per run and caps the children of one definition per parent page.
//
// `SubTaskDeqResult` is shared by every task of a run and locks itself: the offered-pairs map and
// the per-parent counts each have their own reader-writer lock, never held together. The list of
// `SubTaskResult` that `PutSubTask` appends to belongs to the calling task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/context_map/context_map.h"

namespace trawlmate::spider_engine::chrome_action::model::result {

struct SubTaskResult {
  int64_t TaskId = 0;          // the child's definition id
  std::string BizId;           // the child's biz id (usually the extracted link)
  bool UseParentCookie = true; // the child starts with the parent's final cookies
  int32_t Depth = 0;           // the parent's depth + 1

  friend bool operator==(const SubTaskResult&, const SubTaskResult&) = default;
};

class SubTaskDeqResult {
 public:
  // Offers one sub-task. The pair is marked as offered before the limit is tested, so a link that
  // the limit turns away is not let through later in the run. A limit absent or not positive
  // means no limit; the cookie flag defaults to true. The context map gives the parent's
  // task id, biz id and depth.
  void PutSubTask(int64_t sub_task_id, const std::string& sub_biz_id,
                  std::optional<int64_t> limit_num, std::optional<bool> use_parent_cookie,
                  const utils::context_map::ContextMap& context_map,
                  std::vector<SubTaskResult>* sub_task_results);

  // Empties both maps; called when the run's task pool is recycled.
  void Recycle();

  size_t OfferedCount() const;

 private:
  std::unordered_map<std::string, bool> SubTaskExistMap;
  mutable std::shared_mutex subTaskExistLock;
  std::unordered_map<std::string, int64_t> SubTaskCountMap;
  mutable std::shared_mutex subTaskCountLock;
};

std::shared_ptr<SubTaskDeqResult> NewSubTaskDeqResult();

}  // namespace trawlmate::spider_engine::chrome_action::model::result

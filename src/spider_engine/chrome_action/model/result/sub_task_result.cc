/*
 * Decides which offered sub-tasks a page may pass on, using one record shared by tasks that run at
 * once. An offer has to be new to the run and then fit under its parent's count; what passes both
 * is appended to the caller's list.
 */
#include "spider_engine/chrome_action/model/result/sub_task_result.h"

#include <mutex>

#include <fmt/format.h>

namespace trawlmate::spider_engine::chrome_action::model::result {

namespace cm = utils::context_map;

void SubTaskDeqResult::PutSubTask(int64_t sub_task_id, const std::string& sub_biz_id,
                                  std::optional<int64_t> limit_num,
                                  std::optional<bool> use_parent_cookie,
                                  const cm::ContextMap& context_map,
                                  std::vector<SubTaskResult>* sub_task_results) {
  // Test and set in one step: two tasks offering the same pair at once let it through once.
  {
    std::string key = fmt::format("{}_{}", sub_task_id, sub_biz_id);
    std::unique_lock lock(subTaskExistLock);
    auto [it, inserted] = SubTaskExistMap.emplace(std::move(key), true);
    if (!inserted) return;
  }
  bool use_cookie = use_parent_cookie.value_or(true);
  std::string count_key = fmt::format("{}_{}_{}", cm::GetTaskId(context_map),
                                      cm::GetBizId(context_map), sub_task_id);
  // Held from the test through the increment, so two offers from the same parent for one
  // definition cannot both take the last place.
  std::unique_lock lock(subTaskCountLock);
  int64_t& count = SubTaskCountMap[count_key];
  // With a limit of 2 the first two offers see counts 0 and 1 and pass; the third sees 2 and is
  // turned away without raising the count.
  if (limit_num && *limit_num > 0 && count >= *limit_num) return;
  sub_task_results->push_back(SubTaskResult{
      .TaskId = sub_task_id,
      .BizId = sub_biz_id,
      .UseParentCookie = use_cookie,
      .Depth = cm::GetDepth(context_map) + 1,
  });
  ++count;
}

void SubTaskDeqResult::Recycle() {
  {
    std::unique_lock lock(subTaskExistLock);
    SubTaskExistMap.clear();
  }
  std::unique_lock lock(subTaskCountLock);
  SubTaskCountMap.clear();
}

size_t SubTaskDeqResult::OfferedCount() const {
  // A shared lock is enough for a read. Pairs turned away by the limit are counted too.
  std::shared_lock lock(subTaskExistLock);
  return SubTaskExistMap.size();
}

std::shared_ptr<SubTaskDeqResult> NewSubTaskDeqResult() {
  return std::make_shared<SubTaskDeqResult>();
}

}  // namespace trawlmate::spider_engine::chrome_action::model::result

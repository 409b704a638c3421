// Sub-task generation: one batch (`GenerateSubTaskConf`) carries the children accepted by one
// execution together with the parent's data. Each child starts by its definition's kind: a
// normal definition becomes one spider task of the run; a paged one becomes a page loop running
// as one job of the run. Every child and every page of a paged child takes its index from
// the batch's one counter, so indices within a batch never repeat. The parent data stay alive
// while any child or page loop of the batch still holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "spider_engine/task/model/paging_loop.h"

#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "spider_engine/task/model/spider_task.h"
#include "utils/pool/reuse_pool.h"

namespace trawlmate::spider_engine::task::model {

struct GenerateSubTaskConf {
  std::vector<chrome_action::model::result::SubTaskResult> SubTaskResults;
  std::vector<int> ParentIndexArr;
  std::shared_ptr<const TableFieldMap> ParentExactFieldResult;
  std::shared_ptr<const TableRowsList> ParentExactListToRowResult;
  std::shared_ptr<const CookieList> ParentCookies;
  int32_t PageWaitTime = 0;  // seconds between the pages of a paged child
  // The next index of the batch, shared with the batch's page loops.
  std::shared_ptr<std::atomic<int>> index = std::make_shared<std::atomic<int>>(1);

  void Reset();
};

using GenerateSubTaskConfPtr = utils::pool::Pooled<GenerateSubTaskConf>;

GenerateSubTaskConfPtr NewGenerateSubTaskConf(
    std::vector<chrome_action::model::result::SubTaskResult> subTasks,
    std::vector<int> parentIndexArr, std::shared_ptr<const TableFieldMap> parentFieldResult,
    std::shared_ptr<const TableRowsList> parentListToRow,
    std::shared_ptr<const CookieList> parentCookies, int32_t pageWaitTime);

class TaskRun;

// Starts every child of the batch in the run, then gives the batch back.
void SubmitGenerateSubTask(GenerateSubTaskConfPtr conf, TaskRun& run);

// The pages of a paged child, turned in place in one tab (dynamic) or by next links (static).
void ChildDynamicLoop(TaskRun& run, const PagingLoop& loop);
void ChildStaticLoop(TaskRun& run, const PagingLoop& loop);

}  // namespace trawlmate::spider_engine::task::model

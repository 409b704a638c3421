// A paging loop as data: what a run needs to walk the pages of one definition, from a root (a
// range of pages, or open-ended from a biz id) or for a paged child. A loop is one job of the run,
// which holds one tab for all its pages when they turn in place (dynamic) and takes a tab per page
// when it follows next links (static). Being plain data, a loop can be queued where the run's
// executions wait and run wherever a worker takes it (RunPagingLoop).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/task/model/spider_task.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::task::model {

struct PagingLoop {
  bool dynamic = false;  // pages turn in place in one tab; else next links, a tab per page
  bool child = false;    // a paged child: pages from 1 until none is left
  int64_t taskId = 0;
  std::string bizId;
  int32_t depth = 1;
  // A root loop's pages and the time its tab may take.
  int32_t firstPage = 1;
  int32_t pages = 0;
  bool limited = false;  // stops after `pages` pages; else goes on until there is no next page
  utils::clock::Duration timeout{};
  int32_t pageWaitTime = 0;  // seconds between pages
  // A child's index path prefix, its parent's data, and the index counter of its batch (shared
  // with the batch's other children, so indices within a batch never repeat).
  std::vector<int> parentIndexArr;
  std::shared_ptr<const TableFieldMap> fields;
  std::shared_ptr<const TableRowsList> listToRow;
  std::shared_ptr<const CookieList> cookies;
  std::shared_ptr<std::atomic<int>> index;
};

}  // namespace trawlmate::spider_engine::task::model

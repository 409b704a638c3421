// The task catalogue of the dashboard: the registered definitions laid out as a table, one row per
// root task (a task no definition names as a sub-task), ascending by id, one cell per depth
// below it, each cell listing that depth's tasks in expansion order. The registry is complete
// before the server starts and never changes, so the catalogue is computed on the first request
// and kept for the life of the process.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "biz/model/trawlmate/trawlmate.h"
#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "spider_engine/chrome_action/registry.h"

namespace trawlmate::biz::view_service {

namespace api = ::trawlmate::biz::model::trawlmate;

// Rows nest at most this deep; deeper tasks are left out.
inline constexpr int32_t kMaxCatalogueDepth = 64;

// The rows and the largest number of cells of any row (at least 1), from the registry as it is
// now. A task that is its own descendant is listed where the loop closes but not expanded again,
// so a cycle among definitions ends the row instead of growing it for ever.
std::pair<std::vector<api::RowTask>, int32_t> generateMultiRowTaskInfo(
    const spider_engine::chrome_action::Registry& definitions);

// One catalogue entry: the definition's id, type, default biz id and description, its sub-task
// ids joined by "," ("无" for none) and where it stores.
api::TaskInfo convert2TaskInfo(const spider_engine::chrome_action::model::conf::TaskConf& conf,
                               const std::vector<int64_t>& childTaskIds);

// Fills the catalogue of GET /all_tasks: computed on the first call and kept afterwards.
void GetAllTasks(const spider_engine::chrome_action::Registry& definitions,
                 const api::GetAllTasksReq& req, api::GetAllTasksResp& resp);

}  // namespace trawlmate::biz::view_service

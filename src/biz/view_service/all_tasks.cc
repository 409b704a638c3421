/*
 * Lays the task definitions out as rows by expanding each root breadth first, one level of
 * sub-tasks per cell. generateMultiRowTaskInfo finds the roots and BuildRow expands each of them,
 * with convert2TaskInfo making the entries. GetAllTasks does this once under a lock, keeps the
 * outcome in a process-wide Kept and copies it into each response.
 */
#include "biz/view_service/all_tasks.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "spider_engine/chrome_action/component/data_store/service.h"
#include "utils/list/list.h"

namespace trawlmate::biz::view_service {

namespace {

namespace chrome_action = spider_engine::chrome_action;
using chrome_action::model::conf::TaskConf;

// One task to place in a row, with the ids on the path from the root to its parent.
struct Placed {
  int64_t id = 0;
  // Shared by all children of one parent, hence const: a longer path is a new vector, not a change
  // to this one.
  std::shared_ptr<const std::vector<int64_t>> path;
};

std::string StoreAs(const std::optional<std::string>& tag) {
  namespace data_store = chrome_action::component::data_store;
  // An absent tag equals neither constant, so it falls through to the last text, as does an
  // unknown tag.
  if (tag == data_store::kStoreAsMysqlTable) return "存储到MySQL";
  if (tag == data_store::kStoreAsExcelTable) return "存储到Excel";
  return "无存储节点";
}

api::RowTask BuildRow(const chrome_action::Registry& definitions, const TaskConf& root) {
  api::RowTask row;
  row.DepthTasks.push_back({{convert2TaskInfo(root, root.SubTaskIds)}});
  // The path starts with the root, so a descendant that names the root again is seen as a loop.
  auto rootPath = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{root.TaskId});
  std::vector<Placed> level;
  for (int64_t id : root.SubTaskIds) level.push_back({id, rootPath});
  // The root's cell counts towards the limit, so a row has at most 64 cells.
  while (!level.empty() && static_cast<int32_t>(row.DepthTasks.size()) < kMaxCatalogueDepth) {
    api::CellTask cell;
    std::vector<Placed> next;
    for (const Placed& p : level) {
      const TaskConf* conf = definitions.Conf(p.id);
      // An id without a definition is skipped. If a whole level is undefined, its empty cell is
      // still added and the row ends there.
      if (conf == nullptr) continue;
      cell.Tasks.push_back(convert2TaskInfo(*conf, conf->SubTaskIds));
      // A task already on its own path closes a loop: listed, not expanded again.
      if (utils::list::Contains(*p.path, p.id)) continue;
      // With 1 naming 2 and 2 naming 1, the cells are 1, 2, 1: the second 1 is on its own path [1,
      // 2] and adds no children. A task reached by two different paths is no loop and is expanded
      // on both.
      auto path = std::make_shared<std::vector<int64_t>>(*p.path);
      path->push_back(p.id);
      for (int64_t child : conf->SubTaskIds) next.push_back({child, path});
    }
    row.DepthTasks.push_back(std::move(cell));
    level = std::move(next);
  }
  return row;
}

struct Kept {
  std::mutex mu;
  std::vector<api::RowTask> MultiRowTasks;
  // 0 means not computed yet. A computed depth is at least 1, even for an empty registry.
  int32_t MaxDepth = 0;
};

Kept& KeptCatalogue() {
  static Kept kept;
  return kept;
}

}  // namespace

api::TaskInfo convert2TaskInfo(const TaskConf& conf, const std::vector<int64_t>& childTaskIds) {
  api::TaskInfo info;
  info.TaskID = conf.TaskId;
  info.TaskType = conf.TaskType;
  info.BizID = conf.BizId;
  info.Describe = conf.Describe;
  for (int64_t id : childTaskIds) {
    if (!info.ChildTasks.empty()) info.ChildTasks += ',';
    // Ids 3 and 7 give "3,7". Ids without a definition are named here too, although BuildRow gives
    // them no entry.
    info.ChildTasks += std::to_string(id);
  }
  if (info.ChildTasks.empty()) info.ChildTasks = "无";
  info.StoreAs = StoreAs(conf.DataStoreTag);
  return info;
}

std::pair<std::vector<api::RowTask>, int32_t> generateMultiRowTaskInfo(
    const chrome_action::Registry& definitions) {
  std::set<int64_t> childIds;
  for (const auto& [id, conf] : definitions.Confs()) {
    childIds.insert(conf.SubTaskIds.begin(), conf.SubTaskIds.end());
  }
  std::vector<api::RowTask> rows;
  int32_t maxDepth = 1;
  // The map is ordered by id, so the roots come in ascending order.
  for (const auto& [id, conf] : definitions.Confs()) {
    // Tasks of a cycle that no outside task leads to are all somebody's sub-task, so they get no
    // row.
    if (childIds.count(id) > 0) continue;
    rows.push_back(BuildRow(definitions, conf));
    maxDepth = std::max(maxDepth, static_cast<int32_t>(rows.back().DepthTasks.size()));
  }
  return {std::move(rows), maxDepth};
}

void GetAllTasks(const chrome_action::Registry& definitions, const api::GetAllTasksReq&,
                 api::GetAllTasksResp& resp) {
  Kept& kept = KeptCatalogue();
  // Held through the copying as well, so simultaneous first calls compute once and no response
  // sees half-filled rows.
  std::lock_guard lock(kept.mu);
  if (kept.MaxDepth == 0) {
    auto [rows, depth] = generateMultiRowTaskInfo(definitions);
    kept.MultiRowTasks = std::move(rows);
    kept.MaxDepth = depth;
  }
  resp.MultiRowTasks = kept.MultiRowTasks;
  resp.MaxDepth = kept.MaxDepth;
}

}  // namespace trawlmate::biz::view_service

// The task catalogue over small registries: rows by root, cells by depth, loops in the definition
// tree, and the catalogue kept from the first request.
#include "biz/view_service/all_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spider_engine/chrome_action/registry.h"

namespace trawlmate::biz {
namespace {

namespace api = ::trawlmate::biz::model::trawlmate;
namespace chrome_action = spider_engine::chrome_action;

// A definition naming the given sub-tasks.
std::pair<std::string, std::string> Def(int id, std::vector<int> subs) {
  std::string steps;
  for (size_t i = 0; i < subs.size(); ++i) {
    steps += fmt::format(R"j({}{{"exact": "field", "field_name": "f{}", "sel_key": "'x'",
        "table_name": "t", "sub_task": {{"task_id": {}}}}})j",
                         i == 0 ? "" : ",", i, subs[i]);
  }
  return {fmt::format("set/{}.json", id),
          fmt::format(R"j({{"task_id": {}, "biz_id": "b{}", "describe": "d{}",
              "url": "http://127.0.0.1/$biz_id", "user_actions": [{}]}})j",
                      id, id, id, steps)};
}

// Rows as "1|2,3|4": the task ids of each cell.
std::string Layout(const std::vector<api::RowTask>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row.DepthTasks) {
      std::vector<std::string> ids;
      for (const auto& t : cell.Tasks) ids.push_back(std::to_string(t.TaskID));
      cells.push_back(fmt::format("{}", fmt::join(ids, ",")));
    }
    out.push_back(fmt::format("{}", fmt::join(cells, "|")));
  }
  return fmt::format("{}", fmt::join(out, " "));
}

TEST(Catalogue, RowsPerRootAndLoopsEndTheirRow) {
  std::map<std::string, std::string> files = {
      Def(1, {2, 3}),
      Def(2, {4}),
      Def(3, {}),
      Def(4, {}),
      Def(5, {}),
      // A sub-task without a definition: an empty cell that still counts.
      Def(6, {99}),
      // A loop below a root, a task that is its own sub-task, and a loop with no root.
      Def(10, {11}),
      Def(11, {12}),
      Def(12, {11}),
      Def(21, {20}),
      Def(20, {20}),
      Def(30, {31}),
      Def(31, {30}),
  };
  auto definitions = chrome_action::NewRegistryFrom(files);
  ASSERT_FALSE(definitions.err) << definitions.err.message();
  auto [rows, maxDepth] = view_service::generateMultiRowTaskInfo(*definitions.value);
  EXPECT_EQ(Layout(rows), "1|2,3|4 5 6| 10|11|12|11 21|20|20");
  EXPECT_EQ(maxDepth, 4);
  const api::TaskInfo& first = rows[0].DepthTasks[0].Tasks[0];
  EXPECT_EQ(MarshalJson(first.ToValue()),
            R"({"biz_id":"b1","child_tasks":"2,3","describe":"d1","store_as":"无存储节点",)"
            R"("task_id":1,"task_type":0})");
  EXPECT_EQ(rows[0].DepthTasks[1].Tasks[1].ChildTasks, "无");

  // Computed on the first request and kept, even when the registry changes afterwards.
  api::GetAllTasksResp resp;
  view_service::GetAllTasks(*definitions.value, {}, resp);
  EXPECT_EQ(Layout(resp.MultiRowTasks), Layout(rows));
  const chrome_action::Registry empty;
  api::GetAllTasksResp again;
  view_service::GetAllTasks(empty, {}, again);
  EXPECT_EQ(MarshalJson(again.ToValue()), MarshalJson(resp.ToValue()));

  // An empty registry: no rows (null) and a depth of 1.
  auto [none, depth] = view_service::generateMultiRowTaskInfo(empty);
  EXPECT_EQ(MarshalJson(api::GetAllTasksResp{none, depth}.ToValue()),
            R"({"max_depth":1,"multi_row_tasks":null})");
}

TEST(Catalogue, StoreDescriptions) {
  struct Case {
    std::optional<std::string> tag;
    const char* storeAs;
  } cases[] = {
      {std::nullopt, "无存储节点"},
      {"store_as_mysql_table", "存储到MySQL"},
      {"store_as_excel_table", "存储到Excel"},
      {"store_as_txt_table", "无存储节点"},
      {"store_as_epub_table", "无存储节点"},
      {"store_as_csv", "无存储节点"},
  };
  for (const auto& c : cases) {
    chrome_action::TaskConf conf;
    conf.TaskId = 7;
    conf.TaskType = 2;
    conf.DataStoreTag = c.tag;
    api::TaskInfo info = view_service::convert2TaskInfo(conf, {8, 8, 9});
    EXPECT_EQ(info.StoreAs, c.storeAs);
    EXPECT_EQ(info.ChildTasks, "8,8,9");
    EXPECT_EQ(info.TaskType, 2);
  }
}

}  // namespace
}  // namespace trawlmate::biz

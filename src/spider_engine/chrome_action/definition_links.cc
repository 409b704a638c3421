/*
 * Compares a whole set of task definitions with one another and returns readable warnings.
 * LinkWarnings first turns the sub-task ids into a child-to-parents map, then uses that map to
 * gather the columns each definition and its ancestors extract, and finally walks from the
 * definitions that are nobody's child to find those out of reach. Because the input is an ordered
 * map, each of the three groups of warnings comes out by ascending task id. Nothing here changes
 * the definitions.
 */
#include "spider_engine/chrome_action/definition_links.h"

#include <fmt/format.h>

#include <deque>
#include <set>

namespace trawlmate::spider_engine::chrome_action {

namespace {

using model::conf::TaskConf;
using Columns = std::map<std::string, std::set<std::string>>;  // table -> columns

// A missing key and a value that is not a string both give the empty string, so callers test for
// emptiness and need no type checks.
std::string Text(const Value& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The columns a definition's extraction steps write, by table.
Columns Extracted(const TaskConf& conf) {
  Columns out;
  for (const Value& step : conf.UserActions) {
    if (!step.is_object()) continue;
    const std::string kind = Text(step, "exact");
    const std::string table = Text(step, "table_name");
    // A step without a kind or a table cannot be tied to a column, so it adds nothing.
    if (kind.empty() || table.empty()) continue;
    // Several steps may write the same table; their columns are merged in one set.
    auto& columns = out[table];
    if (kind == "field" || kind == "image_shot") {
      columns.insert(Text(step, "field_name"));
    } else if (kind == "list" || kind == "list_image_shot") {
      columns.insert(Text(step, "module_name"));
      // A list organizer spreads the items over columns of its own naming.
      auto organize = step.find("list_organize");
      if (organize != step.end() && organize->is_object()) {
        // The fallback column counts too, next to those the keywords of express_map lead to.
        columns.insert(Text(*organize, "default_output_field"));
        auto map = organize->find("express_map");
        if (map != organize->end() && map->is_object()) {
          for (const auto& [keyword, column] : map->items()) {
            if (column.is_string()) columns.insert(column.get<std::string>());
          }
        }
      }
    } else if (kind == "list_to_row") {
      auto fields = step.find("fields");
      if (fields == step.end() || !fields->is_array()) continue;
      for (const Value& f : *fields) {
        if (f.is_object()) columns.insert(Text(f, "field_name"));
      }
    }
  }
  return out;
}

std::string Origin(const TaskConf& conf) {
  return fmt::format("filePath:[{}] taskId:[{}]", conf.SourcePath, conf.TaskId);
}

}  // namespace

std::vector<std::string> LinkWarnings(const std::map<int64_t, TaskConf>& confs) {
  std::vector<std::string> out;
  std::map<int64_t, std::set<int64_t>> parents;
  std::set<int64_t> children;
  for (const auto& [id, conf] : confs) {
    // SubTaskIds may repeat an id; this set keeps it to one warning per parent. With {7, 7} and no
    // definition 7, a single line is written.
    std::set<int64_t> named;
    for (int64_t child : conf.SubTaskIds) {
      children.insert(child);
      parents[child].insert(id);
      if (!confs.contains(child) && named.insert(child).second) {
        out.push_back(fmt::format(
            "{} sub_task task_id:[{}] names no definition: its children cannot be made",
            Origin(conf), child));
      }
    }
  }

  // Store columns that nothing extracts: the definition's own steps and its ancestors' count.
  std::map<int64_t, Columns> extracted;
  // Computed once for the whole set, as an ancestor's columns are needed again for each of its
  // descendants.
  for (const auto& [id, conf] : confs) extracted[id] = Extracted(conf);
  for (const auto& [id, conf] : confs) {
    if (!conf.DataStoreConf) continue;
    auto tables = conf.DataStoreConf->find("tables");
    if (tables == conf.DataStoreConf->end() || !tables->second.is_array()) continue;
    Columns seen;
    // Marks definitions already queued, so a cycle of sub-tasks, or one that names itself, still
    // ends the walk. For 1 -> 2 -> 3, checking 3 visits 3, then 2, then 1, and merges the columns
    // of all three.
    std::set<int64_t> visited{id};
    std::deque<int64_t> queue{id};
    while (!queue.empty()) {
      int64_t at = queue.front();
      queue.pop_front();
      for (const auto& [table, columns] : extracted[at]) seen[table].insert(columns.begin(), columns.end());
      for (int64_t parent : parents[at]) {
        if (visited.insert(parent).second) queue.push_back(parent);
      }
    }
    // Counted by index because the warning gives the table's position in the list.
    for (size_t i = 0; i < tables->second.size(); ++i) {
      const Value& t = tables->second[i];
      if (!t.is_object()) continue;
      const std::string table = Text(t, "table_name");
      auto create = t.find("create_fields");
      if (create == t.end() || !create->is_array()) continue;
      for (const Value& field : *create) {
        // A table without a name looks up the empty key, for which Extracted makes no entry, so
        // each of its string columns is reported.
        if (!field.is_string() || seen[table].contains(field.get<std::string>())) continue;
        out.push_back(fmt::format(
            "{} data_store_conf.tables[{}].create_fields:[{}] is written by no extraction step "
            "of this definition or of a definition it is a child of, in table [{}]",
            Origin(conf), i, field.get<std::string>(), table));
      }
    }
  }

  // What the catalogue lists: the definitions that are nobody's child, and what they lead to.
  std::set<int64_t> listed;
  std::deque<int64_t> queue;
  for (const auto& [id, conf] : confs) {
    if (!children.contains(id)) {
      listed.insert(id);
      queue.push_back(id);
    }
  }
  while (!queue.empty()) {
    int64_t at = queue.front();
    queue.pop_front();
    for (int64_t child : confs.at(at).SubTaskIds) {
      // Ids without a definition are not queued, which is what keeps confs.at above from throwing;
      // the insert test stops cycles.
      if (confs.contains(child) && listed.insert(child).second) queue.push_back(child);
    }
  }
  for (const auto& [id, conf] : confs) {
    // Example: with 1 -> 2 and 3 -> 3, the walk starts at 1 and reaches 2. 3 is its own child, so
    // it is no starting point, nothing else leads to it, and it is reported.
    if (listed.contains(id)) continue;
    out.push_back(fmt::format(
        "{} is listed nowhere in the catalogue (/all_tasks), so the dashboard cannot start it: "
        "every definition leading to it is itself a sub_task{}; the API starts it",
        Origin(conf), parents[id].contains(id) ? " (it names itself as one)" : ""));
  }
  return out;
}

}  // namespace trawlmate::spider_engine::chrome_action

// Checks across a set of definitions, for warnings: what one definition says of others (its
// children) and what its store expects of its steps and its ancestors'.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/conf/task_conf.h"

namespace trawlmate::spider_engine::chrome_action {

// One warning line per finding, each starting "filePath:[<file>] taskId:[<id>] ":
// - a `sub_task` naming a task id no definition has;
// - a `create_fields` column that no extraction step of the definition, nor of any definition it
//   is a child of (their values travel down), writes into that table;
// - a definition that the catalogue (/all_tasks) lists nowhere, because every definition leading
//   to it is itself a child (one that names itself as a child, say): the dashboard cannot start it.
// `confs` holds the decoded definitions with their sub-task ids derived.
std::vector<std::string> LinkWarnings(const std::map<int64_t, model::conf::TaskConf>& confs);

}  // namespace trawlmate::spider_engine::chrome_action

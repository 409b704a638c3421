#include "spider_engine/chrome_action/registry.h"

#include <fmt/format.h>

#include "client/log.h"
#include "global_var/settings.h"
#include "task_conf/task_conf.h"

namespace trawlmate::spider_engine::chrome_action {

namespace {

TaskConfMap& allTaskConfMap() {
  static auto* m = new TaskConfMap();
  return *m;
}

ServiceMap& chromeActionServiceMap() {
  static auto* m = new ServiceMap();
  return *m;
}

}  // namespace

Result<TaskConfMap> loadFilesFrom(const std::map<std::string, std::string>& files,
                                  const std::map<std::string, std::string>& folder_files) {
  TaskConfMap out;
  std::map<int64_t, std::string> path_of;  // task id -> the file that defined it
  std::string summary;
  auto load = [&](const std::string& path, const std::string& bytes, bool from_folder) {
    auto r = TaskConf::FromJson(bytes);
    if (r.err) {
      summary += fmt::format("filePath:[{}] json unmarshal error:[{}]\n", path, r.err.message());
      return;
    }
    int64_t id = r.value.TaskId;
    // Within the compiled-in set the later file wins; a folder file never replaces another.
    if (auto it = path_of.find(id); from_folder && it != path_of.end()) {
      summary += fmt::format("taskId:[{}] is defined twice: filePath:[{}] and filePath:[{}]\n", id,
                             it->second, path);
      return;
    }
    path_of[id] = path;
    out.insert_or_assign(id, std::move(r.value));
  };
  for (const auto& [path, bytes] : files) load(path, bytes, false);
  for (const auto& [path, bytes] : folder_files) load(path, bytes, true);
  if (!summary.empty()) return {std::move(out), Error::Msg(std::move(summary))};
  return out;
}

Result<TaskConfMap> loadFiles() {
  auto files = task_conf::GetAllTaskContent();
  if (files.err) return files.err;
  std::map<std::string, std::string> folder_files;
  if (!global_var::TaskDir.empty()) {
    auto r = task_conf::GetTaskDirContent(global_var::TaskDir);
    if (r.err) return r.err;
    folder_files = std::move(r.value);
  }
  return loadFilesFrom(files.value, folder_files);
}

namespace {

Error initFrom(Result<TaskConfMap> loaded) {
  allTaskConfMap() = std::move(loaded.value);
  chromeActionServiceMap().clear();
  if (loaded.err) {
    client::Default().Error(fmt::format("load config error:[{}]", loaded.err.message()));
    return loaded.err;
  }
  std::string summary;
  for (auto& [id, conf] : allTaskConfMap()) {
    auto r = NewService(conf);
    // The check derives the sub-task ids and the store tag; the catalogue reads them here.
    if (r.value) conf = r.value->GetTaskConf();
    if (r.err) {
      summary += r.err.message() + "\n";
      continue;
    }
    chromeActionServiceMap()[id] = std::move(r.value);
  }
  if (!summary.empty()) {
    client::Default().Error(summary);
    return Error::Msg(std::move(summary));
  }
  return Error();
}

}  // namespace

Error InitConfig() { return initFrom(loadFiles()); }

Error InitConfigFrom(const std::map<std::string, std::string>& files,
                     const std::map<std::string, std::string>& folder_files) {
  return initFrom(loadFilesFrom(files, folder_files));
}

const TaskConfMap& AllTaskConfMap() { return allTaskConfMap(); }

const ServiceMap& ChromeActionServiceMap() { return chromeActionServiceMap(); }

Result<ServicePtr> GetChromeActionService(int64_t task_id) {
  const auto& m = chromeActionServiceMap();
  auto it = m.find(task_id);
  if (it == m.end()) return Error::Fmt("chromeActionService not exist, taskId:[{}]", task_id);
  return it->second;
}

const TaskConf* GetTaskConf(int64_t task_id) {
  const auto& m = allTaskConfMap();
  auto it = m.find(task_id);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace trawlmate::spider_engine::chrome_action

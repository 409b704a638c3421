#include "spider_engine/chrome_action/registry.h"

#include <fmt/format.h>

#include "client/log.h"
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

Result<TaskConfMap> loadFilesFrom(const std::map<std::string, std::string>& files) {
  TaskConfMap out;
  std::string summary;
  for (const auto& [path, bytes] : files) {
    auto r = TaskConf::FromJson(bytes);
    if (r.err) {
      summary += fmt::format("filePath:[{}] json unmarshal error:[{}]\n", path, r.err.message());
      continue;
    }
    int64_t id = r.value.TaskId;
    out.insert_or_assign(id, std::move(r.value));
  }
  if (!summary.empty()) return {std::move(out), Error::Msg(std::move(summary))};
  return out;
}

Result<TaskConfMap> loadFiles() {
  auto files = task_conf::GetAllTaskContent();
  if (files.err) return files.err;
  return loadFilesFrom(files.value);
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

Error InitConfigFrom(const std::map<std::string, std::string>& files) {
  return initFrom(loadFilesFrom(files));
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

#include "spider_engine/chrome_action/registry.h"

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/chrome_action/definition_links.h"
#include "global_var/settings.h"
#include "task_conf/task_conf.h"
#include "utils/decode/key_audit.h"

namespace trawlmate::spider_engine::chrome_action {

Result<ServicePtr> Registry::Service(int64_t taskId) const {
  auto it = services_.find(taskId);
  if (it == services_.end()) return Error::Fmt("chromeActionService not exist, taskId:[{}]", taskId);
  return it->second;
}

const TaskConf* Registry::Conf(int64_t taskId) const {
  auto it = confs_.find(taskId);
  return it == confs_.end() ? nullptr : &it->second;
}


namespace {

// The decoded definitions with the key audit of each one's decode, to be continued by its check.
struct Loaded {
  TaskConfMap confs;
  std::map<int64_t, KeyAudit> audits;
  Error err;
};

Loaded loadAll(const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& folder_files) {
  Loaded out;
  std::map<int64_t, std::string> path_of;  // task id -> the file that defined it
  std::string summary;
  auto load = [&](const std::string& path, const std::string& bytes, bool from_folder) {
    KeyAudit audit;
    Result<TaskConf> r;
    {
      KeyAudit::Active on(&audit);
      r = TaskConf::FromJson(bytes);
    }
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
    r.value.SourcePath = path;
    out.confs.insert_or_assign(id, std::move(r.value));
    out.audits.insert_or_assign(id, std::move(audit));
  };
  for (const auto& [path, bytes] : files) load(path, bytes, false);
  for (const auto& [path, bytes] : folder_files) load(path, bytes, true);
  if (!summary.empty()) out.err = Error::Msg(std::move(summary));
  return out;
}

Result<Loaded> loadScene(const std::string& folder) {
  auto files = task_conf::GetAllTaskContent();
  if (files.err) return files.err;
  std::map<std::string, std::string> folder_files;
  if (!folder.empty()) {
    auto r = task_conf::GetTaskDirContent(folder);
    if (r.err) return r.err;
    folder_files = std::move(r.value);
  }
  return loadAll(files.value, folder_files);
}

std::string WarningLine(const TaskConf& conf, const UnknownKey& k) {
  std::string line = fmt::format("filePath:[{}] taskId:[{}] key:[{}] is not a known key and is ignored",
                                 conf.SourcePath, conf.TaskId, k.path);
  if (!k.nearest.empty()) line += fmt::format("; did you mean `{}`?", k.nearest);
  return line;
}

// The check of every decoded definition: the services of those that pass, the faults (a load
// failure, or one block of numbered faults per failing definition, each followed by an empty
// line) and the unknown keys of every definition.
struct Checked {
  TaskConfMap confs;
  ServiceMap services;
  Error err;
  std::vector<std::string> warnings;
};

Checked checkAll(Loaded loaded) {
  Checked out;
  out.confs = std::move(loaded.confs);
  if (loaded.err) {
    out.err = std::move(loaded.err);
    return out;
  }
  std::string summary;
  for (auto& [id, conf] : out.confs) {
    KeyAudit& audit = loaded.audits[id];
    Result<ServicePtr> r;
    {
      KeyAudit::Active on(&audit);
      r = NewService(conf);
    }
    for (const UnknownKey& k : audit.Unknown()) out.warnings.push_back(WarningLine(conf, k));
    // The check derives the sub-task ids and the store tag; the catalogue reads them here.
    if (r.value) conf = r.value->GetTaskConf();
    if (r.err) {
      summary += r.err.message() + "\n";
      continue;
    }
    out.services[id] = std::move(r.value);
  }
  if (!summary.empty()) out.err = Error::Msg(std::move(summary));
  for (std::string& w : LinkWarnings(out.confs)) out.warnings.push_back(std::move(w));
  return out;
}

// A registry with the services of the definitions that passed, even when others failed. The
// warnings and the faults go to the configuration-check log; the faults are not written to
// standard error here, the caller that stops the start prints them once.
Result<RegistryPtr> registryFrom(Loaded loaded) {
  Checked checked = checkAll(std::move(loaded));
  for (const std::string& w : checked.warnings) client::TaskConfCheckLog().Warn(w);
  if (checked.err) {
    client::TaskConfCheckLog().Error(fmt::format("load config error:\n{}", checked.err.message()));
  }
  return {std::make_shared<const Registry>(std::move(checked.confs), std::move(checked.services)),
          std::move(checked.err)};
}

}  // namespace

Result<TaskConfMap> loadFilesFrom(const std::map<std::string, std::string>& files,
                                  const std::map<std::string, std::string>& folder_files) {
  Loaded loaded = loadAll(files, folder_files);
  return {std::move(loaded.confs), std::move(loaded.err)};
}

Result<TaskConfMap> loadFiles() {
  auto loaded = loadScene(global_var::TaskDir);
  if (loaded.err) return loaded.err;
  return {std::move(loaded.value.confs), std::move(loaded.value.err)};
}

Result<RegistryPtr> NewRegistry() {
  auto loaded = loadScene(global_var::TaskDir);
  if (loaded.err) {
    client::TaskConfCheckLog().Error(fmt::format("load config error:[{}]", loaded.err.message()));
    return loaded.err;
  }
  return registryFrom(std::move(loaded.value));
}

Result<RegistryPtr> NewRegistryFrom(const std::map<std::string, std::string>& files,
                                    const std::map<std::string, std::string>& folder_files) {
  return registryFrom(loadAll(files, folder_files));
}

DefinitionCheck CheckDefinitions(const std::string& folder) {
  auto loaded = loadScene(folder);
  if (loaded.err) return {loaded.err, {}};
  Checked checked = checkAll(std::move(loaded.value));
  return {std::move(checked.err), std::move(checked.warnings)};
}

DefinitionCheck CheckDefinitionsFrom(const std::map<std::string, std::string>& files,
                                     const std::map<std::string, std::string>& folder_files) {
  Checked checked = checkAll(loadAll(files, folder_files));
  return {std::move(checked.err), std::move(checked.warnings)};
}

}  // namespace trawlmate::spider_engine::chrome_action

// The task registry: every definition of the scene's set, decoded and checked at start, with one
// action service per definition. Loading is all-or-nothing: one bad definition fails the start
// with a message listing every fault. A registry is immutable once made; the service's registry
// is made once on the start-up thread and handed to the engine from there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "spider_engine/chrome_action/service.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::chrome_action {

using TaskConfMap = std::map<int64_t, TaskConf>;
using ServiceMap = std::map<int64_t, ServicePtr>;

// One set of definitions: every definition that decoded, and the action service of each one that
// passed its check.
class Registry {
 public:
  Registry() = default;
  Registry(TaskConfMap confs, ServiceMap services)
      : confs_(std::move(confs)), services_(std::move(services)) {}

  // The action service of a task id, or "chromeActionService not exist, taskId:[%d]".
  Result<ServicePtr> Service(int64_t taskId) const;
  // The decoded definition of a task id, or null.
  const TaskConf* Conf(int64_t taskId) const;
  const TaskConfMap& Confs() const { return confs_; }
  const ServiceMap& Services() const { return services_; }

 private:
  TaskConfMap confs_;
  ServiceMap services_;
};
using RegistryPtr = std::shared_ptr<const Registry>;

// Decodes every file of the scene's set and of the definition folder (TRAWLMATE_TASK_DIR) when
// one is set. The map holds every file that decoded (by task id; of two compiled-in files with one
// id the later path wins); the error lists each undecodable file on its own line,
// "filePath:[%s] json unmarshal error:[%s]", and each id that a folder file defines again, naming
// both files. A folder that cannot be read fails at once.
Result<TaskConfMap> loadFiles();
// The same over given files (path -> bytes): the compiled-in set and the folder's files.
Result<TaskConfMap> loadFilesFrom(const std::map<std::string, std::string>& files,
                                  const std::map<std::string, std::string>& folder_files = {});

// Loads, decodes and checks the scene's definitions: the registry (with the definitions that
// passed), and an error meant to stop the program, already logged on the configuration-check
// log: a load failure, or one block of numbered faults per failing definition, each block
// followed by an empty line; each fault line names the definition's file and task id first:
// "第1个异常: filePath:[<file>] taskId:[<id>] <fault>". The warnings go to the same log.
Result<RegistryPtr> NewRegistry();
// The same over given files (path -> bytes): the compiled-in set and the folder's files.
Result<RegistryPtr> NewRegistryFrom(const std::map<std::string, std::string>& files,
                                    const std::map<std::string, std::string>& folder_files = {});

// What the check of a definition set found, without making a registry: the faults that would
// stop the start (the same text as NewRegistry's error) and one warning line per key that no
// component reads, "filePath:[<file>] taskId:[<id>] key:[<JSON path>] is not a known key and is
// ignored; did you mean `<nearest known key>`?" (the question only when a known key is near),
// then the warnings of LinkWarnings. NewRegistry logs the same warnings on the
// configuration-check log.
struct DefinitionCheck {
  Error err;
  std::vector<std::string> warnings;
};
// The scene's compiled-in set and the definition folder `folder` (none when empty).
DefinitionCheck CheckDefinitions(const std::string& folder);
// The same over given files.
DefinitionCheck CheckDefinitionsFrom(const std::map<std::string, std::string>& files,
                                     const std::map<std::string, std::string>& folder_files = {});

}  // namespace trawlmate::spider_engine::chrome_action

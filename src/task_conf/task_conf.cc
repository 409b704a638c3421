#include "task_conf/task_conf.h"

#include <string_view>

#include "global_var/settings.h"
#include "utils/embed/embed.h"

namespace trawlmate::embed {
const Entry* TaskConf();
}  // namespace trawlmate::embed

namespace trawlmate::task_conf {

namespace {
constexpr std::string_view kRoot = "task_conf";
}  // namespace

Result<std::map<std::string, std::string>> GetAllTaskContent() {
  std::string folder;
  if (global_var::BizScene == "docker") {
    folder = "all_task_json";
  } else if (global_var::BizScene == "electron") {
    folder = "epub_task_json";
  } else {
    return Error::Msg("bizScene does not configed");
  }
  embed::FS fs(embed::TaskConf());
  std::map<std::string, std::string> files;
  for (std::string_view name : fs.List(std::string(kRoot) + "/" + folder)) {
    Result<std::string_view> bytes = fs.ReadFile(name);
    if (bytes.err) return bytes.err;
    files.emplace(std::string(name.substr(kRoot.size() + 1)), std::string(bytes.value));
  }
  return files;
}

}  // namespace trawlmate::task_conf

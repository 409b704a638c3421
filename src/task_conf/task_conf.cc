/*
 * Loads task definition texts into a map from name to bytes, either from a table compiled into the
 * program or from a folder on disk. The two functions share no state, and each call reads its
 * source anew. Both give up on the first entry that fails, so a caller gets the complete set or an
 * error.
 */
#include "task_conf/task_conf.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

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
    // The key drops the root and its slash: "task_conf/all_task_json/1.json" becomes
    // "all_task_json/1.json".
    files.emplace(std::string(name.substr(kRoot.size() + 1)), std::string(bytes.value));
  }
  return files;
}

Result<std::map<std::string, std::string>> GetTaskDirContent(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::is_directory(status)) {
    std::string why = status.type() == fs::file_type::not_found ? "no such folder"
                      : ec                                      ? ec.message()
                                                                : "not a folder";
    return Error::Fmt("task definition folder [{}] cannot be used: {}", dir, why);
  }
  std::map<std::string, std::string> files;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string name = (fs::path(dir) / path.filename()).string();
    // The check follows symbolic links, so a broken one ends up here; on success it leaves ec
    // clear for the loop condition.
    if (!fs::is_regular_file(path, ec)) {
      return Error::Fmt("task definition file [{}] cannot be read: {}", name,
                        ec ? ec.message() : "not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Error::Fmt("task definition file [{}] cannot be read: {}", name, std::strerror(errno));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only the input is tested: inserting an empty file sets the fail bit of the output stream,
    // yet its text is rightly empty.
    if (in.bad()) return Error::Fmt("task definition file [{}] cannot be read", name);
    files.emplace(name, std::move(bytes).str());
  }
  // A failed open or increment ends the loop too, so ec tells it apart from a normal end.
  if (ec) return Error::Fmt("task definition folder [{}] cannot be listed: {}", dir, ec.message());
  return files;
}

}  // namespace trawlmate::task_conf

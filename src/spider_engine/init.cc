#include "spider_engine/init.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"

namespace trawlmate::spider_engine {

namespace fs = std::filesystem;

Error DeleteFiles(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return Error();
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return Error::Fmt("read {}: {}", dir, ec.message());
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return Error::Fmt("remove {}: {}", entry.string(), ec.message());
  }
  return Error();
}

Error Init() {
  if (Error err = chrome_action::InitConfig()) return err;
  return DeleteFiles(global_var::FinisTaskGobDir);
}

}  // namespace trawlmate::spider_engine

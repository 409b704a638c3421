#include "utils/file_path/file_path.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace trawlmate::utils::file_path {

std::string FilePath(std::string_view name, const AttachDirs& dirs) {
  if (name.find(".xlsx") != std::string_view::npos) return dirs.Excel;
  if (name.find(".txt") != std::string_view::npos) return dirs.Txt;
  if (name.find(".epub") != std::string_view::npos) return dirs.Epub;
  return "";
}

Error DeleteFiles(const std::string& dir) {
  namespace fs = std::filesystem;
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

}  // namespace trawlmate::utils::file_path

#include "utils/file_path/file_path.h"

namespace trawlmate::utils::file_path {

std::string FilePath(std::string_view name, const AttachDirs& dirs) {
  if (name.find(".xlsx") != std::string_view::npos) return dirs.Excel;
  if (name.find(".txt") != std::string_view::npos) return dirs.Txt;
  if (name.find(".epub") != std::string_view::npos) return dirs.Epub;
  return "";
}

}  // namespace trawlmate::utils::file_path

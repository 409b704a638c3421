// Where a run's attachment lives, told by its file name: workbooks, text books and EPUB books each
// have their own folder. The folders are settings, which sit above this layer, so the caller hands
// them in (the archive passes the current settings).
#pragma once

#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate::utils::file_path {

struct AttachDirs {
  std::string Excel;  // StoreExcelDir
  std::string Txt;    // StoreTxtDir
  std::string Epub;   // StoreEpubDir
};

// The folder of `name`: a name containing ".xlsx" anywhere goes to the workbook folder; otherwise
// one containing ".txt" to the text folder; otherwise one containing ".epub" to the book folder;
// any other name has no folder (empty text). These are substring tests, in this order, so
// "a.txt.xlsx" is a workbook.
std::string FilePath(std::string_view name, const AttachDirs& dirs);

// Removes every entry directly inside `dir` with everything below it, in listing order, stopping
// at the first that cannot be removed. A missing folder is fine; the folder itself stays.
Error DeleteFiles(const std::string& dir);

}  // namespace trawlmate::utils::file_path

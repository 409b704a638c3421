// Where a run's attachment lives, told by its file name: workbooks, text books and EPUB books each
// have their own folder. The folders are settings, which sit above this layer, so the caller hands
// them in (the archive passes the current settings).
#pragma once

#include <functional>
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

// A file name for `key` that every file system takes and that keys which differ do not share: the
// bytes that are unsafe in a name (NUL, "/", the other control characters, and "%" itself) are
// written as "%XX", and a name beyond `maxBytes` keeps its beginning and ends with "~" and the
// hexadecimal SHA-1 of the whole key. Keys that need neither keep their text.
inline constexpr size_t kMaxKeyFileNameBytes = 200;
std::string KeyFileName(std::string_view key, size_t maxBytes = kMaxKeyFileNameBytes);

// Writes a file whole under the first free name of "<dir>/<stem><ext>", "<dir>/<stem>-2<ext>",
// "<dir>/<stem>-3<ext>", ... and returns its path. `write` fills a new temporary file of `dir`,
// given its path (it may replace that file); only once it has succeeded does the file take its
// name, atomically and without replacing anything, so two writers never share a name and no
// reader ever sees a part of the file. When `write` or the naming fails, nothing is left behind.
// Ends every write of WriteUnderFreeName for the rest of the process: the temporary files of the
// writes in progress are removed and those writes fail without naming a file, as do later ones.
// For the end of the process, so that it leaves no part of a file behind.
void EndFileWrites();
Result<std::string> WriteUnderFreeName(const std::string& dir, const std::string& stem,
                                       const std::string& ext,
                                       const std::function<Error(const std::string& tmpPath)>& write);

}  // namespace trawlmate::utils::file_path

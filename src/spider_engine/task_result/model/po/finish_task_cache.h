// The archive of finished runs: one file per run in the folder FinisTaskGobDir, named by the run
// tag made file-name safe (ConvertFileName, then KeyFileName for the bytes and lengths a file
// name cannot take) plus kFinishTaskFileExt, read back by the finished
// snapshot of the dashboard on every request. The archive keeps nothing in memory and does not
// create its folder: without the folder every Set fails (logged) and every Get fails.
//
// A record is written under a temporary name in the same folder and renamed over the final name,
// so a reader sees the old file, no file, or the whole new one, never a part of it.
#pragma once

#include <string>

#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task_result::model::po {

inline constexpr const char* kFinishTaskFileExt = ".cbor";

class FinshTaskCache {
 public:
  // Writes the record of the run `tag`, replacing an earlier one of the same converted name.
  // A failure is logged on CacheLog (field "tag": the file name) and not returned: the
  // finished run is then missing from the snapshots.
  void Set(const std::string& tag, const vo::FinishTaskResult& record) const;

  // Reads the record of the run `tag`. A missing, unreadable, truncated or corrupt file fails
  // (logged on CacheLog as Set does). When the record names an attachment that can no longer be
  // read from its folder (FilePath), the name is dropped; HasAttachFile stays as stored.
  Result<vo::FinishTaskResult> Get(const std::string& tag) const;

  // The file of the run `tag`.
  static std::string FileOf(const std::string& tag);
};

// Removes every entry of the archive folder (FinisTaskGobDir); the folder itself stays, a missing
// one is fine.
Error InitFinishTaskLogCache();

}  // namespace trawlmate::spider_engine::task_result::model::po

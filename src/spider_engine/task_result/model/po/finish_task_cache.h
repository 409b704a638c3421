// The archive of finished runs: one file per run in the folder FinisTaskGobDir, named by the run
// tag made file-name safe (ConvertFileName, then KeyFileName for the bytes and lengths a file
// name cannot take) plus kFinishTaskFileExt. The archive keeps nothing in memory (the result
// service keeps the records it wrote) and does not create its folder: without the folder every
// Set fails (logged) and every Get fails.
//
// A record is written under a temporary name in the same folder and renamed over the final name,
// so a reader sees the old file, no file, or the whole new one, never a part of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task_result::model::po {

inline constexpr const char* kFinishTaskFileExt = ".cbor";

class FinshTaskCache {
 public:
  // Writes the record of the run `tag`, replacing an earlier one of the same converted name.
  // A failure is logged on CacheLog (field "tag": the file name); the result is false then,
  // and the finished run is missing from the snapshots.
  bool Set(const std::string& tag, const vo::FinishTaskResult& record) const;

  // Reads the record of the run `tag`. A missing, unreadable, truncated or corrupt file fails
  // (logged on CacheLog as Set does). When the record names an attachment that can no longer be
  // read from its folder (FilePath), the name is dropped; HasAttachFile stays as stored.
  Result<vo::FinishTaskResult> Get(const std::string& tag) const;

  // The file of the run `tag`.
  static std::string FileOf(const std::string& tag);

  // Drops the record's attachment name when that file can no longer be read from the folder of
  // its name (FilePath) under the current folder settings; HasAttachFile stays.
  static void CheckAttachment(vo::FinishTaskResult& record);
};

// What the attachment check of a set of attachment names depends on: the three folder settings
// and the state (inode and modification time, or absence) of every folder that holds one of the
// files. An unchanged stamp means no attachment was deleted, added or renamed since; a file whose
// permissions changed in place is the one change it does not see.
struct AttachStamp {
  struct Folder {
    std::string path;
    bool exists = false;
    uint64_t inode = 0;
    int64_t mtimeNs = 0;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  std::string excelDir, txtDir, epubDir;
  std::vector<Folder> folders;
  friend bool operator==(const AttachStamp&, const AttachStamp&) = default;
};

// The stamp of the attachments named `names`, taken now.
AttachStamp StampAttachments(const std::vector<std::string>& names);
// Whether a stamp taken now would equal `stamp` (one look at each of its folders).
bool StillTheSame(const AttachStamp& stamp);

// Removes every entry of the archive folder (FinisTaskGobDir); the folder itself stays, a missing
// one is fine.
Error InitFinishTaskLogCache();

}  // namespace trawlmate::spider_engine::task_result::model::po

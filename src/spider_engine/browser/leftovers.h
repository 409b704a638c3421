// Browsers left by a service that ended without ending them (killed, crashed, ended by the
// out-of-memory killer). Every profile folder carries an owner record, written by the launcher,
// that names the service process (id and start time, boot and process-id namespace), the
// browser's main process (id = its process group, start time, executable) and the browser's mark
// (the value of TRAWLMATE_BROWSER_MARK that every process of that browser carries). At start-up
// the service looks through the profile root and ends what such records show to be left over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/result/result.h"

namespace trawlmate::spider_engine::browser {

// The file name of the owner record inside a profile folder.
inline constexpr const char* kOwnerRecordFile = "trawlmate-owner";

struct OwnerRecord {
  pid_t service_pid = 0;
  uint64_t service_start = 0;
  std::string boot_id;
  std::string pid_namespace;
  pid_t browser_pid = 0;  // 0 while the browser is not started yet
  uint64_t browser_start = 0;
  std::string exe;
  std::string mark;  // the value of the mark variable: the profile folder's path
};

// The record for this process as owner, with no browser yet.
OwnerRecord OwnRecord(const std::string& mark);

// Writes the record into `dir` (under a temporary name, then renamed), replacing an older one.
Error WriteOwnerRecord(const std::string& dir, const OwnerRecord& record);
// The record in `dir`: none when the folder has no record; an error of kind kMalformed when the
// record can't be read or isn't one.
Result<std::optional<OwnerRecord>> ReadOwnerRecord(const std::string& dir);

// Looks through `root` for profile folders whose owner record names a service that has ended
// (no process with its id and start time, or another boot) and, for each, kills the processes
// that are verifiably that browser's (its main process when id, start time and executable all
// match the record; any process of this user that carries its mark), waits for them to go,
// removes the folder and logs one line. A folder of a live owner, without a record (being made,
// or from an older version) or with a record that can't be read (logged) is left alone, as is
// one whose owner ran in another process-id namespace of this boot. The number of folders
// removed.
int ReapLeftBrowsers(const std::string& root);

}  // namespace trawlmate::spider_engine::browser

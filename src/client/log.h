// Log channels: the default logger and one named channel per concern, each writing one text line
// per entry ("2024/05/15 - 19:07:59 [info] message key=value ...") to a dated, daily rotating file
// under LogPath (with a link at the plain name, files older than 7 days removed at rotation) and
// to standard output. Channels exist before `InitLog` (they write to standard error then), so
// code and tests that never initialise logging can still log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock/clock.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace spdlog {
class logger;
}

namespace trawlmate::client {

enum class Level { Debug, Info, Warn, Error };

// One key=value field of an entry; values are written in their text form.
struct Field {
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, int32_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, const Value& v);
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

class Logger {
 public:
  Logger(std::string name, std::shared_ptr<spdlog::logger> impl, Level threshold, bool caller);

  void Log(Level level, std::string_view msg, const Fields& fields = {},
           std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::Error, msg, fields, loc);
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
  Level threshold_;
  bool caller_;
};

// The channels. Each returns the same logger for the life of the process once InitLog has run.
const Logger& Default();
const Logger& ResultLog();
const Logger& CacheLog();
const Logger& FileDownloadLog();
const Logger& TaskConfCheckLog();
const Logger& DealCookieLog();
const Logger& UserActionLog();
const Logger& ValueCheckLog();
const Logger& FieldNotExistLog();
const Logger& StoreFailedLog();
const Logger& NavigateLog();
const Logger& OptimizeLog();
const Logger& SendMsgChLog();
const Logger& MaxCostTimeLog();
const Logger& NoLimitPageTaskLog();

// Sets up the default logger and the fourteen channels for the run mode in BizScene, and starts
// the cost-time consumer. Fails when the log folder cannot be used.
Error InitLog();

// Makes every channel write nowhere, for a command that prints its own report instead of logging
// (`trawlmate check`). Used instead of InitLog.
void DiscardLog();

// One timed send of a run: the consumer keeps the longest duration per channel name.
struct TagDuration {
  std::string tag;
  std::string channelName;
  utils::clock::Duration d{};
};
// Queues a record for the cost-time consumer (capacity 2000; blocks while the queue is full).
void PostCostTime(TagDuration record);

// The line format shared by every channel, exposed for tests.
std::string FormatEntry(utils::clock::WallTime t, Level level, std::string_view msg,
                        const Fields& fields);

// A file writer that appends to "<path>.YYYY_MM_DD" for the current day in TimeLocal, keeps a
// symbolic link at <path> to the current file, and at every rotation deletes the dated files of
// <path> whose modification time is older than `max_age`. The folder is created on first write.
class DatedFileWriter {
 public:
  using NowFn = std::function<utils::clock::WallTime()>;
  DatedFileWriter(std::string path, NowFn now = utils::clock::Now,
                  utils::clock::Duration max_age = std::chrono::hours(24 * 7));
  ~DatedFileWriter();
  // Writes one line (a line feed is added); returns the error when the file cannot be written.
  trawlmate::Error Write(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  trawlmate::Error Rotate(const std::string& suffix);
  std::string path_;
  NowFn now_;
  utils::clock::Duration max_age_;
  std::string suffix_;
  std::FILE* file_ = nullptr;
};

}  // namespace trawlmate::client

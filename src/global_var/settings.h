// Process-wide settings, read once from the environment at start-up. Everything is written before
// the HTTP server starts and only read afterwards, except `ChromePath` and `StoreEpubDir`, which
// the asynchronous book endpoint may replace at run time: those are read and replaced whole under
// a lock through their accessors.
#pragma once

#include <cstdint>
#include <string>

#include <cctz/time_zone.h>

#include "utils/clock/clock.h"
#include "utils/result/result.h"

namespace trawlmate::global_var {

// The run mode chosen on the command line: "docker" or "electron".
extern std::string BizScene;
extern bool ShowLog;
extern std::string MsqlDsn;
extern std::string trawlmateEnv;
extern std::string LogPath;
extern std::string FinisTaskGobDir;
extern std::string StoreExcelDir;
extern std::string StoreTxtDir;
extern int32_t DefaultPoolSize;
// Blocking HTTP handlers (runs and other long waits) that may run at once; one more request for
// such a route is answered 503. TRAWLMATE_HTTP_BLOCKING_THREADS, default 64.
extern int32_t HttpBlockingThreads;
extern cctz::time_zone TimeLocal;

inline constexpr const char* TimeFormat = "%Y-%m-%d %H:%M:%S";  // 2024-05-15 19:07:59
inline constexpr const char* HourFormat = "%H:%M:%S";           // 19:07:59

std::string ChromePath();
void SetChromePath(std::string path);
std::string StoreEpubDir();
void SetStoreEpubDir(std::string dir);

// Loads the settings from the environment (step 1 of start-up). Fails when the time zone
// "Asia/Shanghai" cannot be loaded from the system database or a numeric setting is malformed.
Error Init();

// A wall time printed in TimeLocal with a layout such as TimeFormat.
std::string FormatTime(utils::clock::WallTime t, const char* layout = TimeFormat);

}  // namespace trawlmate::global_var

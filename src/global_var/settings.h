// Process-wide settings, read once from the environment at start-up. Everything is written before
// the HTTP server starts and only read afterwards, except `ChromePath` and `StoreEpubDir`, which
// the asynchronous book endpoint may replace at run time: those are read and replaced whole under
// a lock through their accessors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// Time-outs of every database connection, so that a stalled or cut-off server makes calls fail
// instead of waiting for ever: making the connection (with its handshake), waiting for a reply,
// and sending a statement. From TRAWLMATE_DB_CONNECT_TIMEOUT, TRAWLMATE_DB_READ_TIMEOUT and
// TRAWLMATE_DB_WRITE_TIMEOUT ("30", "30s", "1m"; whole seconds, rounded up); the connection
// string's timeout, readTimeout and writeTimeout win over them.
extern std::chrono::seconds DbConnectTimeout;
extern std::chrono::seconds DbReadTimeout;
extern std::chrono::seconds DbWriteTimeout;
inline constexpr std::chrono::seconds kDefaultDbConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultDbReadTimeout{60};
inline constexpr std::chrono::seconds kDefaultDbWriteTimeout{60};
// Blocking HTTP handlers (runs and other long waits) that may run at once; one more request for
// such a route is answered 503. TRAWLMATE_HTTP_BLOCKING_THREADS, default 64.
extern int32_t HttpBlockingThreads;
// A folder of further task definitions (every *.json file in it), loaded beside the scene's
// compiled-in set. TRAWLMATE_TASK_DIR; empty: none.
extern std::string TaskDir;
// Bounds on what one request may ask of the service. Each comes from its variable (a positive
// whole number; a malformed one stops the start):
// pages of one run, the end of a page range included (TRAWLMATE_MAX_PAGES, default 10 000);
extern int64_t MaxPages;
// the pause between pages that a request may ask for (TRAWLMATE_MAX_PAGE_WAIT, seconds, default 3 600);
extern std::chrono::seconds MaxPageWaitTime;
// biz ids of one open-ended request (TRAWLMATE_MAX_BIZ_IDS, default 1 000);
extern int32_t MaxBizIds;
// browsers running at once over all runs (TRAWLMATE_MAX_BROWSERS, default 4 per core, at least 4);
extern int32_t MaxBrowsers;
// open dashboard WebSocket connections (TRAWLMATE_MAX_WS, default 10 000).
extern int32_t MaxWebSockets;
// Page loads of one host in flight at once over all runs of the process
// (TRAWLMATE_HOST_CONCURRENCY, default 8).
extern int32_t HostConcurrency;
// The least time between two page loads of one host over all runs of the process, randomised
// between half and one and a half times (TRAWLMATE_HOST_DELAY, a duration such as "500ms";
// default 0). A malformed or negative value stops the start.
extern std::chrono::milliseconds HostDelay;
// The longest a host's Retry-After is waited for (TRAWLMATE_MAX_BACKOFF, a duration; default
// 10 min).
extern std::chrono::milliseconds MaxBackOff;
// Every run obeys the robots.txt of the hosts it loads (TRAWLMATE_OBEY_ROBOTS "on" or "off";
// default off, a definition may ask for it with "obey_robots").
extern bool ObeyRobots;
// The user agent of the browsers and of the robots.txt fetch (TRAWLMATE_USER_AGENT); empty: the
// browser's own, and "Trawlmate" for robots.txt. Its product token names our robots.txt groups.
extern std::string UserAgent;

// How a run's tabs get their browser (TRAWLMATE_BROWSER_MODE): "per_tab" (the default), a
// browser process of its own for every tab; or "shared", one browser per run in which every tab
// is a browser context of its own (cookies, storage and cache are the context's).
enum class BrowserMode { kPerTab, kShared };
std::optional<BrowserMode> ParseBrowserMode(std::string_view text);
std::string_view BrowserModeName(BrowserMode mode);
// The mode set by Init; before Init (a test that loads no settings) the variable's value, read
// once, or per_tab.
BrowserMode DefaultBrowserMode();
// In the shared mode, the browser contexts one browser serves before the next tab gets a fresh
// browser, which bounds what a long-lived browser holds (TRAWLMATE_SHARED_BROWSER_CONTEXTS,
// default 500).
extern int32_t SharedBrowserContexts;

// The Redis server that runs share their work through (TRAWLMATE_REDIS_URL,
// redis://[[user]:password@]host[:port][/db]); empty: none. A malformed URL stops the start. It may
// hold a password: logged only through RedactRedisUrl (global_var/redis_url.h).
extern std::string RedisUrl;
// How long a worker holds a piece of work before another may take it over
// (TRAWLMATE_REDIS_LEASE, seconds, at most 7 days); zero, the default, leaves it to the caller:
// twice the tab time-out.
extern std::chrono::seconds RedisLease;
// The lifetime of the keys a run leaves in Redis (TRAWLMATE_REDIS_KEY_TTL, seconds, at most 365
// days, default 24 hours).
extern std::chrono::seconds RedisKeyTtl;
inline constexpr std::chrono::seconds kDefaultRedisKeyTtl{24 * 3600};

// With a token set (TRAWLMATE_API_TOKEN), every route but /ping asks for it; empty: the API is
// open. A secret: never logged or shown.
extern std::string ApiToken;
extern cctz::time_zone TimeLocal;

inline constexpr const char* TimeFormat = "%Y-%m-%d %H:%M:%S";  // 2024-05-15 19:07:59
inline constexpr const char* HourFormat = "%H:%M:%S";           // 19:07:59

std::string ChromePath();
void SetChromePath(std::string path);
std::string StoreEpubDir();
void SetStoreEpubDir(std::string dir);

// A database time-out read from text as whole seconds, rounded up; nullopt when the text is not
// a positive duration.
std::optional<std::chrono::seconds> ParseDbTimeout(std::string_view text);

// Loads the settings from the environment (step 1 of start-up). Fails when the time zone
// "Asia/Shanghai" cannot be loaded from the system database or a numeric setting is malformed.
Error Init();

// A wall time printed in TimeLocal with a layout such as TimeFormat.
std::string FormatTime(utils::clock::WallTime t, const char* layout = TimeFormat);

}  // namespace trawlmate::global_var

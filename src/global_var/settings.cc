/*
 * Holds the process-wide settings and fills them from environment variables. Init reads the
 * variables one after another and returns at the first value it refuses, so globals assigned
 * before that point keep their new values. Plain globals are written without a lock, so Init has
 * to finish before other threads read them; the browser path, the epub folder and the browser mode
 * sit behind a mutex or in an atomic. FormatTime depends on the zone that Init loads last.
 */
#include "global_var/settings.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <cctz/time_zone.h>

#include "global_var/redis_url.h"
#include "utils/convert/convert.h"

namespace trawlmate::global_var {

std::string BizScene = "docker";
bool ShowLog = true;
std::string MsqlDsn;
std::string trawlmateEnv;
std::string LogPath = "/etc/app/log";
std::string FinisTaskGobDir = "/etc/app/temp";
std::string StoreExcelDir = "/etc/app/excel";
std::string StoreTxtDir = "/etc/app/txt";
int32_t DefaultPoolSize = 5;
std::chrono::seconds DbConnectTimeout = kDefaultDbConnectTimeout;
std::chrono::seconds DbReadTimeout = kDefaultDbReadTimeout;
std::chrono::seconds DbWriteTimeout = kDefaultDbWriteTimeout;
int32_t HttpBlockingThreads = 64;
std::string TaskDir;
int32_t HostConcurrency = 8;
std::chrono::milliseconds HostDelay{0};
std::chrono::milliseconds MaxBackOff{std::chrono::minutes(10)};
bool ObeyRobots = false;
std::string UserAgent;
int64_t MaxPages = 10'000;
std::chrono::seconds MaxPageWaitTime{3'600};
int32_t MaxBizIds = 1'000;
int32_t MaxBrowsers = 4;
int32_t MaxWebSockets = 10'000;
int32_t SharedBrowserContexts = 500;
std::string RedisUrl;
std::chrono::seconds RedisLease{0};
std::chrono::seconds RedisKeyTtl = kDefaultRedisKeyTtl;
std::string ApiToken;
cctz::time_zone TimeLocal;

namespace {
std::atomic<int> g_browser_mode{-1};  // -1: not read yet
// Guards both strings below. The getters return copies made under the lock, so a caller never
// holds a reference into a string that a setter is replacing.
std::mutex g_runtime_mu;
std::string g_chrome_path;
std::string g_store_epub_dir = "/etc/app/epub";

// Unset and set-to-nothing both give an empty string, so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A positive whole-number setting: unset keeps `*out`; anything but 1..max stops the start.
template <typename Int>
Error PositiveSetting(const char* name, Int max, Int* out) {
  std::string v = Env(name);
  if (v.empty()) return Error();
  auto n = utils::convert::ToInt64E(Value(v));
  // The check runs in 64 bits before the cast narrows: with a 32-bit setting and a max of
  // INT32_MAX, 2147483648 is refused instead of wrapping. `*out` stays as it was on failure.
  if (!n.ok() || n.value < 1 || n.value > static_cast<int64_t>(max)) {
    return Error::Msg(std::string("invalid ") + name + ": " + v);
  }
  *out = static_cast<Int>(n.value);
  return Error();
}

// A duration setting ("500ms", "2m", a plain number of seconds): unset keeps `*out`; malformed,
// negative or above `max` stops the start.
Error DurationSetting(const char* name, utils::clock::Duration max, std::chrono::milliseconds* out) {
  std::string v = Env(name);
  if (v.empty()) return Error();
  auto d = utils::clock::ParseDuration(v);
  // Zero passes here, unlike in ParseDbTimeout. The limit is checked before the rounding up to
  // whole milliseconds, by which 1.2 ms becomes 2 ms.
  if (!d.ok() || d.value < utils::clock::Duration::zero() || d.value > max) {
    return Error::Msg(std::string("invalid ") + name + ": " + v);
  }
  *out = std::chrono::ceil<std::chrono::milliseconds>(d.value);
  return Error();
}
}  // namespace

std::optional<std::chrono::seconds> ParseDbTimeout(std::string_view text) {
  auto d = utils::clock::ParseDuration(text);
  if (!d.ok() || d.value <= utils::clock::Duration::zero()) return std::nullopt;
  // Rounding down would turn 500ms into zero seconds; rounding up gives 1 s, so a positive input
  // never yields a zero time-out.
  return std::chrono::ceil<std::chrono::seconds>(d.value);
}

std::optional<BrowserMode> ParseBrowserMode(std::string_view text) {
  if (text.empty() || text == "per_tab") return BrowserMode::kPerTab;
  if (text == "shared") return BrowserMode::kShared;
  return std::nullopt;
}

std::string_view BrowserModeName(BrowserMode mode) {
  return mode == BrowserMode::kShared ? "shared" : "per_tab";
}

BrowserMode DefaultBrowserMode() {
  int mode = g_browser_mode.load();
  if (mode < 0) {
    // An unknown value falls back to per_tab here, whereas Init refuses it. Two threads may both
    // arrive before the store; each then reads the variable and stores its own result.
    mode = static_cast<int>(ParseBrowserMode(Env("TRAWLMATE_BROWSER_MODE")).value_or(BrowserMode::kPerTab));
    g_browser_mode.store(mode);
  }
  return static_cast<BrowserMode>(mode);
}

std::string ChromePath() {
  std::lock_guard lock(g_runtime_mu);
  return g_chrome_path;
}

void SetChromePath(std::string path) {
  std::lock_guard lock(g_runtime_mu);
  g_chrome_path = std::move(path);
}

std::string StoreEpubDir() {
  std::lock_guard lock(g_runtime_mu);
  return g_store_epub_dir;
}

void SetStoreEpubDir(std::string dir) {
  std::lock_guard lock(g_runtime_mu);
  g_store_epub_dir = std::move(dir);
}

// On a repeated call, an unset variable leaves settings such as MaxPages, MaxBizIds and
// HttpBlockingThreads at their present value, while those assigned a default first, such as
// MaxBrowsers and RedisKeyTtl, return to it.
Error Init() {
  trawlmateEnv = Env("TRAWLMATE_ENV");
  if (trawlmateEnv == "test") {
    // A developer's local folders under the working folder.
    std::string cwd = std::filesystem::current_path().string();
    LogPath = cwd + "/trawlmate_log";
    FinisTaskGobDir = cwd + "/temp";
    StoreExcelDir = cwd + "/excel";
    StoreTxtDir = cwd + "/txt";
    SetStoreEpubDir(cwd + "/epub");
  }
  // "true" switches it on; it is on by default, so nothing switches it off.
  ShowLog = true;
  MsqlDsn = Env("MYSQL_DSN");
  SetChromePath(Env("CHROME_PATH"));
  TaskDir = Env("TRAWLMATE_TASK_DIR");
  // A value that is not a positive duration keeps the default rather than stopping the start.
  DbConnectTimeout = ParseDbTimeout(Env("TRAWLMATE_DB_CONNECT_TIMEOUT")).value_or(kDefaultDbConnectTimeout);
  DbReadTimeout = ParseDbTimeout(Env("TRAWLMATE_DB_READ_TIMEOUT")).value_or(kDefaultDbReadTimeout);
  DbWriteTimeout = ParseDbTimeout(Env("TRAWLMATE_DB_WRITE_TIMEOUT")).value_or(kDefaultDbWriteTimeout);
  if (Error e = PositiveSetting("TRAWLMATE_HTTP_BLOCKING_THREADS", INT32_MAX, &HttpBlockingThreads)) return e;
  // Page numbers are 32-bit on the wire, so no run can be asked for more pages than that.
  if (Error e = PositiveSetting<int64_t>("TRAWLMATE_MAX_PAGES", INT32_MAX, &MaxPages)) return e;
  int64_t wait_seconds = MaxPageWaitTime.count();
  if (Error e = PositiveSetting<int64_t>("TRAWLMATE_MAX_PAGE_WAIT", 365LL * 24 * 3600, &wait_seconds)) return e;
  MaxPageWaitTime = std::chrono::seconds(wait_seconds);
  if (Error e = PositiveSetting("TRAWLMATE_MAX_BIZ_IDS", INT32_MAX, &MaxBizIds)) return e;
  // hardware_concurrency may return 0 when the core count is unknown, and the max then gives 4; 8
  // cores give 32. This has to come before the next line, which keeps the value it finds when the
  // variable is unset.
  MaxBrowsers = std::max<int32_t>(4, 4 * static_cast<int32_t>(std::thread::hardware_concurrency()));
  if (Error e = PositiveSetting("TRAWLMATE_MAX_BROWSERS", INT32_MAX, &MaxBrowsers)) return e;
  if (Error e = PositiveSetting("TRAWLMATE_MAX_WS", INT32_MAX, &MaxWebSockets)) return e;
  // The politeness settings start from their defaults at every read.
  HostConcurrency = 8;
  HostDelay = std::chrono::milliseconds(0);
  MaxBackOff = std::chrono::minutes(10);
  ObeyRobots = false;
  if (Error e = PositiveSetting("TRAWLMATE_HOST_CONCURRENCY", 10'000, &HostConcurrency)) return e;
  if (Error e = DurationSetting("TRAWLMATE_HOST_DELAY", std::chrono::hours(1), &HostDelay)) return e;
  if (Error e = DurationSetting("TRAWLMATE_MAX_BACKOFF", std::chrono::hours(24), &MaxBackOff)) return e;
  if (std::string text = Env("TRAWLMATE_OBEY_ROBOTS"); !text.empty()) {
    if (text == "on" || text == "true" || text == "1") {
      ObeyRobots = true;
    } else if (text == "off" || text == "false" || text == "0") {
      ObeyRobots = false;
    } else {
      return Error::Msg("invalid TRAWLMATE_OBEY_ROBOTS: " + text);
    }
  }
  UserAgent = Env("TRAWLMATE_USER_AGENT");
  // The size counts bytes. Taking each as unsigned char lets UTF-8 bytes from 0x80 up pass, which
  // as a signed char would be negative and fall below 0x20. Refusing control characters keeps out
  // CR and LF, which would split a header line.
  if (UserAgent.size() > 512 || std::any_of(UserAgent.begin(), UserAgent.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
      })) {
    return Error::Msg("invalid TRAWLMATE_USER_AGENT: at most 512 characters, none a control character");
  }
  if (Error e = PositiveSetting("TRAWLMATE_SHARED_BROWSER_CONTEXTS", INT32_MAX, &SharedBrowserContexts)) {
    return e;
  }
  // Parsed again rather than taken from DefaultBrowserMode, which hides an unknown value as
  // per_tab and may return a mode stored earlier.
  auto mode = ParseBrowserMode(Env("TRAWLMATE_BROWSER_MODE"));
  if (!mode) return Error::Msg("invalid TRAWLMATE_BROWSER_MODE: " + Env("TRAWLMATE_BROWSER_MODE"));
  g_browser_mode.store(static_cast<int>(*mode));
  RedisUrl = Env("TRAWLMATE_REDIS_URL");
  // Parsing is only a check here: the address is dropped and RedisUrl keeps the raw text.
  if (!RedisUrl.empty()) {
    // The reason only: the value may hold a password.
    if (auto parsed = ParseRedisUrl(RedisUrl); !parsed.ok()) {
      return Error::Msg("invalid TRAWLMATE_REDIS_URL: " + parsed.err.message());
    }
  }
  // PositiveSetting refuses an explicit 0, so a zero lease can only mean that the variable was
  // unset.
  int64_t lease_seconds = 0;
  if (Error e = PositiveSetting<int64_t>("TRAWLMATE_REDIS_LEASE", 7LL * 24 * 3600, &lease_seconds)) return e;
  RedisLease = std::chrono::seconds(lease_seconds);
  int64_t ttl_seconds = kDefaultRedisKeyTtl.count();
  if (Error e = PositiveSetting<int64_t>("TRAWLMATE_REDIS_KEY_TTL", 365LL * 24 * 3600, &ttl_seconds)) return e;
  RedisKeyTtl = std::chrono::seconds(ttl_seconds);
  ApiToken = Env("TRAWLMATE_API_TOKEN");
  // TimeLocal is UTC until this succeeds, so an earlier FormatTime prints UTC times.
  if (!cctz::load_time_zone("Asia/Shanghai", &TimeLocal)) {
    return Error::Msg("unknown time zone Asia/Shanghai");
  }
  return Error();
}

std::string FormatTime(utils::clock::WallTime t, const char* layout) {
  // The cast drops the fraction of a second, so 19:07:59.9 prints as 19:07:59.
  return cctz::format(layout, std::chrono::time_point_cast<std::chrono::seconds>(t), TimeLocal);
}

}  // namespace trawlmate::global_var

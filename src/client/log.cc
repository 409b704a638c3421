/*
 * Turns a log call into one finished text line and spreads it over files and standard streams. A
 * channel function asks Get for its Logger, Logger::Log drops what is below the threshold and
 * formats the rest, and the spdlog logger underneath passes the line on to its sinks; for files
 * the path ends in a DatedFileWriter, which changes file with the day. InitLog or DiscardLog fills
 * the shared channel table under g_init_mu, and until then Get serves fallback loggers. Timed
 * sends take a path of their own: PostCostTime queues them and a background thread, started by
 * InitLog, logs them.
 */
#include "client/log.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/null_sink.h>

#include "global_var/settings.h"
#include "utils/convert/convert.h"
#include "utils/pool/worker_pool.h"

namespace fs = std::filesystem;

namespace trawlmate::client {

namespace {

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only by a value outside the enum; it then counts as an error rather than getting lost
  // among the lower levels.
  return spdlog::level::err;
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    // The text is "warning", not "warn"; whatever searches the log lines by level depends on this
    // spelling.
    case Level::Warn: return "warning";
    case Level::Error: return "error";
  }
  return "error";
}

// Quotes a field value when it would not read back as one token.
std::string FieldText(const std::string& v) {
  // An empty value is not plain, so it is written as a quoted empty string and not as a bare
  // "key=".
  bool plain = !v.empty();
  // The bytes must be unsigned: std::isalnum is undefined for negative values, which a plain char
  // can give for non-ASCII text.
  for (unsigned char c : v) {
    // Bytes from 0x80 up pass, so UTF-8 text stays readable without quotes. A space, a quote or
    // '=' fails: a/b.txt is written as it is, while "two words" goes through MarshalJson.
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+' || c == ':' || c >= 0x80)) {
      plain = false;
      break;
    }
  }
  return plain ? v : MarshalJson(Value(v));
}

// Passes on only the entries whose level is in its set: the per-level hooks of the default logger.
class LevelSetSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LevelSetSink(std::shared_ptr<spdlog::sinks::sink> inner, std::vector<spdlog::level::level_enum> levels)
      : inner_(std::move(inner)), levels_(std::move(levels)) {}

 protected:
  // Hands the raw message to the inner sink, which applies its own pattern. An entry whose level
  // is not listed is dropped without a trace here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (auto l : levels_) {
      if (l == msg.level) {
        inner_->log(msg);
        return;
      }
    }
  }
  void flush_() override { inner_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::vector<spdlog::level::level_enum> levels_;
};

// Joins spdlog to DatedFileWriter. The writer has no lock of its own; the mutex of base_sink keeps
// two threads from writing or rotating at the same time.
class DatedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DatedFileSink(std::string path) : writer_(std::move(path)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Takes the bare payload and skips the sink's formatter, because the payload is already the
    // full line and Write adds the line feed.
    auto err = writer_.Write(std::string_view(msg.payload.data(), msg.payload.size()));
    // Goes straight to stderr, since logging it on the same channel would come back to this sink
    // while its mutex is held.
    if (err) std::fprintf(stderr, "log write failed: %s\n", err.message().c_str());
  }
  // Nothing to do, as DatedFileWriter::Write flushes after each line.
  void flush_() override {}

 private:
  DatedFileWriter writer_;
};

// FormatEntry has already put time and level into the text, so the pattern is the message alone;
// spdlog's default pattern would add a second prefix.
std::shared_ptr<spdlog::sinks::sink> PlainSink(std::shared_ptr<spdlog::sinks::sink> s) {
  s->set_pattern("%v");
  return s;
}

// One sink object shared by the channels, so that its single mutex keeps lines of different
// channels from mixing.
std::shared_ptr<spdlog::sinks::sink> Stdout() {
  static auto s = PlainSink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  return s;
}

std::shared_ptr<spdlog::sinks::sink> Stderr() {
  static auto s = PlainSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return s;
}

// `file` is both the file name under LogPath and the name given to the logger. `logger` stays null
// until InitLog or DiscardLog fills it, and Get tests for that.
struct Channel {
  const char* file;
  std::unique_ptr<Logger> logger;
};

// The table of channels in set-up order; index 0 is the default logger.
enum ChannelId {
  kDefault, kResult, kCache, kFileDownload, kTaskConfCheck, kDealCookie, kUserAction, kValueCheck,
  kFieldNotExist, kStoreFailed, kNavigate, kOptimize, kSendMsgCh, kMaxCostTime, kNoLimitPageTask,
  kChannelCount
};

// Rows are found by ChannelId, so their order must match the enum. A new channel needs an
// enumerator and a row at the same position; a missing row would leave a null `file`.
Channel g_channels[kChannelCount] = {
    {"trawlmate.log", nullptr},
    {"trawlmate.result.log", nullptr},
    {"trawlmate.cache_error.log", nullptr},
    {"trawlmate.file_error.log", nullptr},
    {"trawlmate.task_conf_error.log", nullptr},
    {"trawlmate.cookie_error.log", nullptr},
    {"trawlmate.user_action_error.log", nullptr},
    {"trawlmate.value_check.log", nullptr},
    {"trawlmate.field_not_exist.log", nullptr},
    {"trawlmate.store_failed.log", nullptr},
    {"trawlmate.navigate_error.log", nullptr},
    {"trawlmate.do_optimize_error.log", nullptr},
    {"trawlmate.send_msg_cost.log", nullptr},
    {"trawlmate.send_msg_max_cost.log", nullptr},
    {"trawlmate.no_limit_page_task_error.log", nullptr},
};

// Guards the logger pointers in g_channels, not the logging itself. It is not recursive: code that
// holds it must not call Get or a channel function such as Default().
std::mutex g_init_mu;

const Logger& Get(ChannelId id) {
  // Before InitLog every channel writes to standard error at threshold info.
  static Logger* fallback[kChannelCount] = {};
  static std::once_flag once;
  // Built once, on the first call from whichever thread comes first. The fallback loggers are
  // never deleted, so references to them stay valid after InitLog has replaced them in use.
  std::call_once(once, [] {
    for (int i = 0; i < kChannelCount; ++i) {
      auto impl = std::make_shared<spdlog::logger>(g_channels[i].file, Stderr());
      impl->set_level(spdlog::level::trace);
      fallback[i] = new Logger(g_channels[i].file, impl, Level::Info, false);
    }
  });
  std::lock_guard lock(g_init_mu);
  return g_channels[id].logger ? *g_channels[id].logger : *fallback[id];
}

// Cost-time consumer state: the queue and the longest duration per channel name.
struct CostTimeQueue {
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<TagDuration> queue;
  static constexpr size_t kCapacity = 2000;
};
// Never destroyed: the consumer thread waits on it until the process ends.
CostTimeQueue& g_cost = *new CostTimeQueue;

// Runs forever on its own thread. `longest` is local to that thread and needs no lock.
void ConsumeCostTime() {
  std::map<std::string, utils::clock::Duration> longest;
  for (;;) {
    TagDuration rec;
    {
      std::unique_lock lock(g_cost.mu);
      // The predicate is tested again after each wake-up, so a spurious one cannot lead to front()
      // on an empty queue.
      g_cost.not_empty.wait(lock, [] { return !g_cost.queue.empty(); });
      rec = std::move(g_cost.queue.front());
      g_cost.queue.pop_front();
    }
    // Sent after the lock is released, so that a producer blocked on a full queue can take it at
    // once; the logging below does not hold up producers either.
    g_cost.not_full.notify_one();
    Fields fields{{"tag", rec.tag}, {"channelName", rec.channelName}};
    auto it = longest.find(rec.channelName);
    // A first record or a strictly longer one sets the maximum. For one channel name, 2 s, 1 s, 2
    // s, 3 s gives: new maximum, ordinary, ordinary (equal is not longer), new maximum.
    if (it == longest.end() || rec.d > it->second) {
      longest[rec.channelName] = rec.d;
      MaxCostTimeLog().Info(
          fmt::format("刷新最大耗时，最大耗时:[{}]", utils::clock::FormatDuration(rec.d)), fields);
    } else {
      SendMsgChLog().Info(fmt::format("当前耗时:[{}], 最大耗时:[{}]",
                                      utils::clock::FormatDuration(rec.d),
                                      utils::clock::FormatDuration(it->second)),
                          fields);
    }
  }
}

// The nearest existing folder on the way to `path` must be a writable folder, so that the log
// folder can be created on first write.
trawlmate::Error CheckLogFolder(const std::string& path) {
  // Made absolute first, so that the climb from a relative path such as "logs" can reach the
  // working directory.
  fs::path p = fs::absolute(path);
  std::error_code ec;
  // Climbs until something exists: for /data/a/b with only /data present, p ends as /data. The
  // break stops at the root, which is its own parent.
  while (!fs::exists(p, ec)) {
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  if (!fs::is_directory(p, ec)) {
    return trawlmate::Error::Fmt("log folder {} unusable: {} is not a folder", path, p.string());
  }
  // Making an entry in a folder takes both write and search permission, hence the two flags.
  if (::access(p.c_str(), W_OK | X_OK) != 0) {
    return trawlmate::Error::Fmt("log folder {} unusable: {}: {}", path, p.string(), std::strerror(errno));
  }
  return trawlmate::Error();
}

}  // namespace

Field::Field(std::string k, const Value& v) : key(std::move(k)) {
  // Prefers the plain text form; a value that ToStringE cannot convert is written as JSON instead
  // of being lost.
  auto r = utils::convert::ToStringE(v);
  value = r.ok() ? r.value : MarshalJson(v);
}

Logger::Logger(std::string name, std::shared_ptr<spdlog::logger> impl, Level threshold, bool caller)
    : name_(std::move(name)), impl_(std::move(impl)), threshold_(threshold), caller_(caller) {}

// Only field values pass through FieldText; the message and the keys go in unchanged.
std::string FormatEntry(utils::clock::WallTime t, Level level, std::string_view msg,
                        const Fields& fields) {
  std::string line = global_var::FormatTime(t, "%Y/%m/%d - %H:%M:%S");
  line += " [";
  line += LevelText(level);
  line += "] ";
  line += msg;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += FieldText(f.value);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields,
                 std::source_location loc) const {
  // Tested before formatting, so a suppressed entry costs neither a time stamp nor a string.
  if (level < threshold_) return;
  std::string line;
  if (caller_) {
    // Works on a copy because the caller's fields are const. `loc` is the place of the original
    // call, since Info, Warn and the others take it as their own default argument and pass it on.
    Fields with = fields;
    with.emplace_back("func", std::string_view(loc.function_name()));
    with.emplace_back("file", fmt::format("{}:{}", loc.file_name(), loc.line()));
    line = FormatEntry(utils::clock::Now(), level, msg, with);
  } else {
    line = FormatEntry(utils::clock::Now(), level, msg, fields);
  }
  // Passed as ready text with no format arguments, so braces in a message stay literal.
  impl_->log(ToSpd(level), std::string_view(line));
}

const Logger& Default() { return Get(kDefault); }
const Logger& ResultLog() { return Get(kResult); }
const Logger& CacheLog() { return Get(kCache); }
const Logger& FileDownloadLog() { return Get(kFileDownload); }
const Logger& TaskConfCheckLog() { return Get(kTaskConfCheck); }
const Logger& DealCookieLog() { return Get(kDealCookie); }
const Logger& UserActionLog() { return Get(kUserAction); }
const Logger& ValueCheckLog() { return Get(kValueCheck); }
const Logger& FieldNotExistLog() { return Get(kFieldNotExist); }
const Logger& StoreFailedLog() { return Get(kStoreFailed); }
const Logger& NavigateLog() { return Get(kNavigate); }
const Logger& OptimizeLog() { return Get(kOptimize); }
const Logger& SendMsgChLog() { return Get(kSendMsgCh); }
const Logger& MaxCostTimeLog() { return Get(kMaxCostTime); }
const Logger& NoLimitPageTaskLog() { return Get(kNoLimitPageTask); }

Error InitLog() {
  // Checked before the lock and before any channel is touched: on failure the loggers stay as they
  // were.
  if (auto err = CheckLogFolder(global_var::LogPath)) return err;
  auto file = [](const char* name) {
    return PlainSink(std::make_shared<DatedFileSink>(global_var::LogPath + "/" + name));
  };
  using L = spdlog::level::level_enum;
  std::lock_guard lock(g_init_mu);

  // Default logger: per-level hooks, threshold warning, caller reporting, and its own plain
  // output on standard error for everything that passes the threshold.
  auto main_file = file("trawlmate.log");
  auto error_file = file("trawlmate.error.log");
  // Who gets what: a warning goes to trawlmate.log and standard error; an error goes to
  // trawlmate.error.log, standard output and standard error. Info and debug are listed too, but
  // the Warn threshold below stops them earlier.
  std::vector<spdlog::sink_ptr> hooks{
      std::make_shared<LevelSetSink>(error_file, std::vector<L>{L::err, L::critical}),
      std::make_shared<LevelSetSink>(Stdout(), std::vector<L>{L::err, L::critical, L::info}),
      std::make_shared<LevelSetSink>(main_file, std::vector<L>{L::warn, L::info, L::debug}),
      Stderr(),
  };
  for (auto& h : hooks) h->set_pattern("%v");
  auto def = std::make_shared<spdlog::logger>("trawlmate", hooks.begin(), hooks.end());
  // Lets everything through, as Logger has already applied its threshold; spdlog's own default
  // level would drop debug entries.
  def->set_level(spdlog::level::trace);
  def->flush_on(spdlog::level::trace);
  g_channels[kDefault].logger = std::make_unique<Logger>("trawlmate", def, Level::Warn, true);

  bool electron = global_var::BizScene == "electron";
  for (int i = kDefault + 1; i < kChannelCount; ++i) {
    std::vector<spdlog::sink_ptr> sinks;
    // With BizScene "electron" the named channels write to standard output only; the default
    // logger keeps its files in either mode.
    if (!electron) sinks.push_back(file(g_channels[i].file));
    sinks.push_back(Stdout());
    auto impl = std::make_shared<spdlog::logger>(g_channels[i].file, sinks.begin(), sinks.end());
    impl->set_level(spdlog::level::trace);
    impl->flush_on(spdlog::level::trace);
    g_channels[i].logger = std::make_unique<Logger>(g_channels[i].file, impl, Level::Info, false);
  }

  static std::once_flag consumer;
  // A repeated InitLog replaces the loggers but must not start a second consumer, which would keep
  // its own maxima. The thread may start at once; its first channel lookup waits for g_init_mu
  // until this function returns.
  std::call_once(consumer, [] { std::thread(ConsumeCostTime).detach(); });
  utils::SetAbortReporter([](const std::string& pool, const std::string& what) {
    // Looks up Default() when the report is made, not now, while g_init_mu is still held.
    Default().Error(fmt::format("[WorkerPool] recovered from panic: {}", what), {{"pool", pool}});
  });
  return trawlmate::Error();
}

// Leaves out the folder check and the cost-time consumer, so no files or threads come from it.
void DiscardLog() {
  std::lock_guard lock(g_init_mu);
  auto none = std::make_shared<spdlog::sinks::null_sink_mt>();
  for (int i = kDefault; i < kChannelCount; ++i) {
    auto impl = std::make_shared<spdlog::logger>(g_channels[i].file, none);
    // The Error threshold ends lower entries before they are formatted; errors are formatted and
    // then swallowed by the null sink.
    g_channels[i].logger = std::make_unique<Logger>(g_channels[i].file, impl, Level::Error, false);
  }
}

void PostCostTime(TagDuration record) {
  {
    std::unique_lock lock(g_cost.mu);
    // With 2000 records waiting, the caller sleeps here until the consumer takes one. Only that
    // thread removes records, so InitLog has to come before heavy use.
    g_cost.not_full.wait(lock, [] { return g_cost.queue.size() < CostTimeQueue::kCapacity; });
    g_cost.queue.push_back(std::move(record));
  }
  g_cost.not_empty.notify_one();
}

DatedFileWriter::DatedFileWriter(std::string path, NowFn now, utils::clock::Duration max_age)
    : path_(std::move(path)), now_(std::move(now)), max_age_(max_age) {}

DatedFileWriter::~DatedFileWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

trawlmate::Error DatedFileWriter::Write(std::string_view line) {
  std::string suffix = global_var::FormatTime(now_(), ".%Y_%m_%d");
  // True for the first line and for the first line of a new day, so rotation is driven by writes
  // and an idle channel keeps yesterday's file open.
  if (file_ == nullptr || suffix != suffix_) {
    // On failure the line is not written and suffix_ keeps its old value, so the next Write tries
    // to rotate again.
    if (auto err = Rotate(suffix)) return err;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  if (std::fflush(file_) != 0) return trawlmate::Error::Fmt("write {}{}: {}", path_, suffix_, std::strerror(errno));
  return trawlmate::Error();
}

trawlmate::Error DatedFileWriter::Rotate(const std::string& suffix) {
  fs::path link(path_);
  std::error_code ec;
  // Its error is not looked at here: if the folder is still missing, the fopen below fails and
  // reports it.
  fs::create_directories(link.parent_path(), ec);
  std::string target = path_ + suffix;
  // "a" keeps the day's earlier lines after a restart; "e" closes the descriptor on exec, so child
  // programs do not inherit it.
  std::FILE* f = std::fopen(target.c_str(), "ae");
  if (f == nullptr) return trawlmate::Error::Fmt("open {}: {}", target, std::strerror(errno));
  // The old file is closed only once the new one is open, so a failed open leaves the writer's
  // state intact.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  suffix_ = suffix;

  // The link at the plain name follows the current file; it is relative, so the folder can move.
  std::string tmp = path_ + ".link_tmp";
  // A leftover temporary link would make create_symlink fail. Renaming over the plain name
  // replaces the link in one step, so a reader does not find it missing in between.
  fs::remove(tmp, ec);
  fs::create_symlink(fs::path(target).filename(), tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);

  // Remove this writer's dated files that are older than the maximum age.
  auto cutoff = now_() - max_age_;
  std::string prefix = link.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(link.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // Ten is the length of a date such as 2024_05_15. For trawlmate.log the prefix has 14
    // characters, so only names of 24 match; trawlmate.result.log files fail on the prefix and are
    // left to their own writer.
    if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (entry.is_symlink(ec)) continue;
    auto mtime = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    // File times use another clock than now_(), so they are converted before the comparison.
    auto mtime_sys = std::chrono::file_clock::to_sys(mtime);
    if (mtime_sys < cutoff) fs::remove(entry.path(), ec);
  }
  return trawlmate::Error();
}

}  // namespace trawlmate::client

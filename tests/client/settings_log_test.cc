/*
 * Sets environment variables, has Init turn them into global settings, and checks those settings
 * and the log output that depends on them. Both the environment and the settings belong to the
 * whole process, so the tests clear their variables at the end, and several load or restore the
 * defaults for whatever runs next. The log tests call Init first, then replace the scene and log
 * path, and only then InitLog, because Init sets the path itself. The last test uses the dated
 * file writer directly, with a clock it can move by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/log.h"
#include "global_var/settings.h"
#include "support/temp_dir.h"

namespace trawlmate::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::ReadFileText;

// Only the exact value "test" selects folders under the working directory. With the variable
// unset, or with "Test", they lie under /etc/app.
TEST(SettingsTest, FoldersFollowTheEnvironmentExactly) {
  TempDir dir;
  auto old = fs::current_path();
  // The "test" folders hang off the working directory, so it is moved to a temporary one and put
  // back at the end, before TempDir goes out of scope.
  fs::current_path(dir.path());
  ::unsetenv("TRAWLMATE_ENV");
  ::unsetenv("show_log");
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::LogPath, "/etc/app/log");
  EXPECT_EQ(global_var::StoreEpubDir(), "/etc/app/epub");
  EXPECT_TRUE(global_var::ShowLog);

  ::setenv("TRAWLMATE_ENV", "Test", 1);
  ::setenv("show_log", "false", 1);
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::FinisTaskGobDir, "/etc/app/temp");
  EXPECT_TRUE(global_var::ShowLog);

  ::setenv("TRAWLMATE_ENV", "test", 1);
  ::setenv("CHROME_PATH", "/opt/chrome", 1);
  ASSERT_TRUE(global_var::Init().ok());
  // Asks for the directory again instead of using dir.path(), since the system may report it with
  // symbolic links resolved and the texts would then differ.
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(global_var::LogPath, cwd + "/trawlmate_log");
  EXPECT_EQ(global_var::FinisTaskGobDir, cwd + "/temp");
  EXPECT_EQ(global_var::StoreExcelDir, cwd + "/excel");
  EXPECT_EQ(global_var::StoreTxtDir, cwd + "/txt");
  EXPECT_EQ(global_var::StoreEpubDir(), cwd + "/epub");
  EXPECT_EQ(global_var::ChromePath(), "/opt/chrome");
  ::unsetenv("TRAWLMATE_ENV");
  ::unsetenv("CHROME_PATH");
  ::unsetenv("show_log");
  fs::current_path(old);
}

// A value that cannot be used falls back to the default here and Init still succeeds, unlike the
// settings in the tests below, where it makes Init fail.
TEST(SettingsTest, DatabaseTimeoutsComeFromTheEnvironment) {
  const char* names[] = {"TRAWLMATE_DB_CONNECT_TIMEOUT", "TRAWLMATE_DB_READ_TIMEOUT",
                         "TRAWLMATE_DB_WRITE_TIMEOUT"};
  // A null pointer means the variable is unset for that case. The fields and the wanted values
  // follow the order of the names above.
  struct Case {
    const char* connect;
    const char* read;
    const char* write;
    std::chrono::seconds want[3];
  };
  // A bare number counts as seconds, so "3" gives 3s. Compound values add up: "1m30s" is 90s.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {10s, 60s, 60s}},
      {"3", "2m", "45s", {3s, 120s, 45s}},
      {"1500ms", "1h", "1m30s", {2s, 3600s, 90s}},  // whole seconds, rounded up
      {"soon", "0", "-5", {10s, 60s, 60s}},         // not a positive time-out: the default
  };
  for (const Case& c : cases) {
    const char* values[] = {c.connect, c.read, c.write};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        ::unsetenv(names[i]);
      } else {
        ::setenv(names[i], values[i], 1);
      }
    }
    ASSERT_TRUE(global_var::Init().ok());
    // The connect text may be null; gtest prints a null C string as "(null)" in a message, where a
    // plain stream must not be given one.
    EXPECT_EQ(global_var::DbConnectTimeout, c.want[0]) << c.connect;
    EXPECT_EQ(global_var::DbReadTimeout, c.want[1]) << c.read;
    EXPECT_EQ(global_var::DbWriteTimeout, c.want[2]) << c.write;
  }
  for (const char* name : names) ::unsetenv(name);
}

TEST(SettingsTest, HttpBlockingThreadsFromTheEnvironment) {
  ::unsetenv("TRAWLMATE_HTTP_BLOCKING_THREADS");
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::HttpBlockingThreads, 64);
  ::setenv("TRAWLMATE_HTTP_BLOCKING_THREADS", "3", 1);
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::HttpBlockingThreads, 3);
  // The whole text has to be a positive number, so "4x" is refused and not read as 4.
  for (const char* bad : {"0", "-2", "many", "4x"}) {
    ::setenv("TRAWLMATE_HTTP_BLOCKING_THREADS", bad, 1);
    Error err = global_var::Init();
    EXPECT_EQ(err.message(), std::string("invalid TRAWLMATE_HTTP_BLOCKING_THREADS: ") + bad);
  }
  ::unsetenv("TRAWLMATE_HTTP_BLOCKING_THREADS");
  // The last Init calls failed, so the default is written back by hand for the tests that follow.
  global_var::HttpBlockingThreads = 64;
}

TEST(SettingsTest, PolitenessFromTheEnvironment) {
  const char* const names[] = {"TRAWLMATE_HOST_CONCURRENCY", "TRAWLMATE_HOST_DELAY",
                               "TRAWLMATE_MAX_BACKOFF", "TRAWLMATE_OBEY_ROBOTS",
                               "TRAWLMATE_USER_AGENT"};
  // Runs first as well as last, so that variables inherited from the calling shell cannot hide the
  // defaults.
  auto unset = [&] {
    for (const char* n : names) ::unsetenv(n);
  };
  unset();
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::HostConcurrency, 8);
  EXPECT_EQ(global_var::HostDelay, std::chrono::milliseconds(0));
  EXPECT_EQ(global_var::MaxBackOff, std::chrono::minutes(10));
  EXPECT_FALSE(global_var::ObeyRobots);
  EXPECT_EQ(global_var::UserAgent, "");
  // Each value differs from its default, so a variable that Init ignored would show up in the
  // checks below.
  auto good = [] {
    ::setenv("TRAWLMATE_HOST_CONCURRENCY", "2", 1);
    ::setenv("TRAWLMATE_HOST_DELAY", "1.5s", 1);
    ::setenv("TRAWLMATE_MAX_BACKOFF", "90s", 1);
    ::setenv("TRAWLMATE_OBEY_ROBOTS", "on", 1);
    ::setenv("TRAWLMATE_USER_AGENT", "MyBot/2.0 (+https://example.test/bot)", 1);
  };
  good();
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::HostConcurrency, 2);
  // This delay keeps its milliseconds, while the database time-outs round up to whole seconds.
  EXPECT_EQ(global_var::HostDelay, std::chrono::milliseconds(1500));
  EXPECT_EQ(global_var::MaxBackOff, std::chrono::seconds(90));
  EXPECT_TRUE(global_var::ObeyRobots);
  EXPECT_EQ(global_var::UserAgent, "MyBot/2.0 (+https://example.test/bot)");
  // Covers values that do not parse as well as values out of range: a concurrency of 0 or 10001, a
  // negative or two-hour delay, and a back-off of 25 hours are all refused.
  struct Bad {
    const char* name;
    const char* value;
  } bads[] = {{"TRAWLMATE_HOST_CONCURRENCY", "0"}, {"TRAWLMATE_HOST_CONCURRENCY", "10001"},
              {"TRAWLMATE_HOST_DELAY", "-1s"},     {"TRAWLMATE_HOST_DELAY", "soon"},
              {"TRAWLMATE_HOST_DELAY", "2h"},      {"TRAWLMATE_MAX_BACKOFF", "25h"},
              {"TRAWLMATE_OBEY_ROBOTS", "yes"}};
  for (const Bad& b : bads) {
    ::setenv(b.name, b.value, 1);
    EXPECT_EQ(global_var::Init().message(), std::string("invalid ") + b.name + ": " + b.value);
    // Puts valid values back, so the next row can fail only because of its own variable and the
    // message must name that one.
    good();
  }
  // A header line break would let the value write headers of its own.
  ::setenv("TRAWLMATE_USER_AGENT", "MyBot\r\nX-Evil: 1", 1);
  EXPECT_TRUE(global_var::Init());
  unset();
  // Loads the defaults again, because later tests share these globals.
  ASSERT_TRUE(global_var::Init().ok());
  EXPECT_EQ(global_var::HostConcurrency, 8);
}

TEST(SettingsTest, BrowserModeFromTheEnvironment) {
  // An empty variable counts as unset and gives the per-tab mode.
  const struct {
    const char* value;
    global_var::BrowserMode want;
  } cases[] = {{"", global_var::BrowserMode::kPerTab},
               {"per_tab", global_var::BrowserMode::kPerTab},
               {"shared", global_var::BrowserMode::kShared}};
  for (const auto& c : cases) {
    ::setenv("TRAWLMATE_BROWSER_MODE", c.value, 1);
    ASSERT_TRUE(global_var::Init().ok()) << c.value;
    EXPECT_EQ(global_var::DefaultBrowserMode(), c.want) << c.value;
  }
  // Names match exactly: neither a capital letter nor a hyphen in place of the underscore is
  // accepted.
  for (const char* bad : {"Shared", "per-tab", "both"}) {
    ::setenv("TRAWLMATE_BROWSER_MODE", bad, 1);
    EXPECT_EQ(global_var::Init().message(), std::string("invalid TRAWLMATE_BROWSER_MODE: ") + bad);
  }
  ::unsetenv("TRAWLMATE_BROWSER_MODE");
  ASSERT_TRUE(global_var::Init().ok());
}

TEST(SettingsTest, RedisSettingsFromTheEnvironment) {
  const char* names[] = {"TRAWLMATE_REDIS_URL", "TRAWLMATE_REDIS_LEASE", "TRAWLMATE_REDIS_KEY_TTL"};
  // Rows with an error leave out the wanted times. Those become zero and are not read, since the
  // loop moves on after checking the message.
  const struct {
    const char* url;
    const char* lease;
    const char* ttl;
    std::string error;  // the start of the message; empty: the settings load
    std::chrono::seconds want_lease;
    std::chrono::seconds want_ttl;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", 0s, 24h},  // no Redis; the caller resolves the lease
      {"redis://:hunter2@cache:6380/1", "90", "3600", "", 90s, 3600s},
      {"redis://cache", "604800", "31536000", "", 604800s, 31536000s},  // 7 and 365 days
      {"redis://:hunter2@cache:0", nullptr, nullptr, "invalid TRAWLMATE_REDIS_URL: "},
      {"cache:6379", nullptr, nullptr, "invalid TRAWLMATE_REDIS_URL: "},
      {nullptr, "0", nullptr, "invalid TRAWLMATE_REDIS_LEASE: 0"},
      {nullptr, "604801", nullptr, "invalid TRAWLMATE_REDIS_LEASE: 604801"},
      {nullptr, nullptr, "31536001", "invalid TRAWLMATE_REDIS_KEY_TTL: 31536001"},
      {nullptr, nullptr, "1d", "invalid TRAWLMATE_REDIS_KEY_TTL: 1d"},
  };
  // The limits are tested from both sides: a lease of 604800 seconds loads and 604801 fails, and a
  // key lifetime of 31536000 loads and 31536001 fails.
  for (const auto& c : cases) {
    const char* values[] = {c.url, c.lease, c.ttl};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        ::unsetenv(names[i]);
      } else {
        ::setenv(names[i], values[i], 1);
      }
    }
    Error err = global_var::Init();
    if (!c.error.empty()) {
      // Compares only the beginning, because the URL rows leave open what the message says after
      // the variable's name.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
      // The URL may hold a password, so the message never repeats it.
      EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    // The setting keeps the URL as given, password included, so code that prints it has to redact
    // it first.
    EXPECT_EQ(global_var::RedisUrl, c.url ? c.url : "");
    EXPECT_EQ(global_var::RedisLease, c.want_lease) << c.lease;
    EXPECT_EQ(global_var::RedisKeyTtl, c.want_ttl) << c.ttl;
  }
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(global_var::Init().ok());
}

TEST(SettingsTest, TimesPrintInShanghai) {
  ASSERT_TRUE(global_var::Init().ok());
  // Shanghai is eight hours ahead of UTC, so 11:07:59 prints as 19:07:59.
  auto t = std::chrono::system_clock::from_time_t(1715771279);  // 2024-05-15 11:07:59 UTC
  EXPECT_EQ(global_var::FormatTime(t), "2024-05-15 19:07:59");
  EXPECT_EQ(global_var::FormatTime(t, global_var::HourFormat), "19:07:59");
  // Fields keep the order they were given in. A value with a space is quoted, as in biz_id="a b",
  // while a plain 3 is not.
  EXPECT_EQ(FormatEntry(t, Level::Warn, "msg", {{"task_id", int64_t{3}}, {"biz_id", "a b"}}),
            "2024/05/15 - 19:07:59 [warning] msg task_id=3 biz_id=\"a b\"");
}

// Runs InitLog for a scene with LogPath in a fresh folder.
class LogTest : public ::testing::Test {
 protected:
  // The order matters: Init sets LogPath, so the override has to come after it and before InitLog
  // uses it. Neither "logs" nor "nested" exists at first, so logging must create both levels. A
  // failed ASSERT leaves only this helper, and the test continues.
  void Init(const char* scene) {
    ASSERT_TRUE(global_var::Init().ok());
    global_var::BizScene = scene;
    global_var::LogPath = (fs::path(dir_.path()) / "logs" / "nested").string();
    ASSERT_TRUE(InitLog().ok());
  }
  // The scene is global and would otherwise carry over into other tests.
  void TearDown() override { global_var::BizScene = "docker"; }
  // Builds the path of today's dated file, for example "trawlmate.log.2024_05_15". The plain name
  // without the date is a symbolic link.
  fs::path Current(const char* name) {
    return fs::path(dir_.path()) / "logs" / "nested" / (std::string(name) + global_var::FormatTime(utils::clock::Now(), ".%Y_%m_%d"));
  }
  TempDir dir_;
};

// Info is dropped altogether, a warning goes to the main file and stderr, and an error goes to its
// own file and to both streams. The checks for absence matter as much as the others, since they
// catch an entry that lands in two files.
TEST_F(LogTest, DefaultLoggerRoutesEachLevel) {
  Init("docker");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Default().Info("an info line");
  Default().Warn("a warning line");
  Default().Error("an error line", {{"k", "v"}});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The files are read right after the calls, so an entry has to be on disk, not in a buffer, when
  // the logging call returns.
  std::string main_file = ReadFileText(Current("trawlmate.log"));
  std::string error_file = ReadFileText(Current("trawlmate.error.log"));

  EXPECT_EQ(out.find("an info line"), std::string::npos);
  EXPECT_EQ(err.find("an info line"), std::string::npos);
  EXPECT_EQ(main_file.find("an info line"), std::string::npos);

  EXPECT_NE(main_file.find("[warning] a warning line"), std::string::npos);
  EXPECT_NE(err.find("a warning line"), std::string::npos);
  EXPECT_EQ(out.find("a warning line"), std::string::npos);
  EXPECT_EQ(error_file.find("a warning line"), std::string::npos);

  // The caller's fields come first and the source position follows, starting with "func=".
  EXPECT_NE(error_file.find("[error] an error line k=v func="), std::string::npos) << error_file;
  EXPECT_NE(out.find("an error line"), std::string::npos);
  EXPECT_NE(err.find("an error line"), std::string::npos);
  EXPECT_EQ(main_file.find("an error line"), std::string::npos);
  EXPECT_NE(error_file.find("settings_log_test.cc:"), std::string::npos);

  // The link at the plain name points at the dated file.
  fs::path link = fs::path(dir_.path()) / "logs" / "nested" / "trawlmate.log";
  EXPECT_TRUE(fs::is_symlink(link));
  // The link stores only the file name, not a full path, so it still resolves if the folder is
  // moved.
  EXPECT_EQ(fs::read_symlink(link), Current("trawlmate.log").filename());
}

TEST_F(LogTest, ChannelsWriteFileAndStdoutInDockerOnlyStdoutInElectron) {
  Init("docker");
  ::testing::internal::CaptureStdout();
  // Unlike the default logger, a channel lets info entries through; debug entries are still
  // dropped.
  NavigateLog().Info("nav failed", {{"task_id", int64_t{5}}});
  NavigateLog().Debug("dropped debug");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string file = ReadFileText(Current("trawlmate.navigate_error.log"));
  EXPECT_NE(file.find("[info] nav failed task_id=5"), std::string::npos);
  EXPECT_NE(out.find("nav failed"), std::string::npos);
  EXPECT_EQ(file.find("dropped debug"), std::string::npos);

  // Sets logging up again in the same folder, where the files of the docker half remain. The check
  // below therefore uses the result channel, which has written nothing so far.
  Init("electron");
  ::testing::internal::CaptureStdout();
  ResultLog().Info("electron line");
  // The scene changes only the channels; the default logger writes its file in both.
  Default().Warn("default still files");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("electron line"), std::string::npos);
  EXPECT_FALSE(fs::exists(Current("trawlmate.result.log")));
  EXPECT_NE(ReadFileText(Current("trawlmate.log")).find("default still files"), std::string::npos);
}

TEST_F(LogTest, CostTimeConsumerKeepsTheLongest) {
  Init("docker");
  ::testing::internal::CaptureStdout();
  // The first post sets the maximum to 2s, 1500ms stays below it and is logged only as a current
  // cost, and 3s replaces it.
  PostCostTime({"tag1", "progress", 2s});
  PostCostTime({"tag1", "progress", 1500ms});
  PostCostTime({"tag1", "progress", 3s});
  fs::path cost = Current("trawlmate.send_msg_cost.log");
  // Posts are handled by a consumer on its own schedule, so the test polls this file until 3s, the
  // last post, appears before it checks the texts.
  fs::path max = Current("trawlmate.send_msg_max_cost.log");
  while (ReadFileText(max).find("3s") == std::string::npos) std::this_thread::sleep_for(10ms);
  ::testing::internal::GetCapturedStdout();
  std::string max_text = ReadFileText(max);
  EXPECT_NE(max_text.find("刷新最大耗时，最大耗时:[2s] tag=tag1 channelName=progress"), std::string::npos) << max_text;
  EXPECT_NE(max_text.find("刷新最大耗时，最大耗时:[3s]"), std::string::npos);
  EXPECT_NE(ReadFileText(cost).find("当前耗时:[1.5s], 最大耗时:[2s]"), std::string::npos);
}

TEST_F(LogTest, UnusableFolderIsAStartupError) {
  ASSERT_TRUE(global_var::Init().ok());
  // A plain file sits where a parent folder is needed, so the log folder cannot be created and
  // InitLog has to report that.
  fs::path file = fs::path(dir_.path()) / "plain-file";
  std::ofstream(file) << "x";
  global_var::LogPath = (file / "log").string();
  auto err = InitLog();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("not a folder"), std::string::npos) << err.message();
}

TEST(DatedFileWriterTest, RotatesDailyFollowsTheLinkAndRemovesOldFiles) {
  ASSERT_TRUE(global_var::Init().ok());
  TempDir dir;
  auto now = std::chrono::system_clock::from_time_t(1715771279);  // 2024-05-15 in Shanghai
  // The clock lambda captures now by reference, so changing the variable later moves the writer's
  // time too.
  DatedFileWriter w((fs::path(dir.path()) / "x.log").string(), [&] { return now; });

  // A stale file of this writer, and an unrelated old file that must stay.
  fs::path stale = fs::path(dir.path()) / "x.log.2024_05_01";
  fs::path other = fs::path(dir.path()) / "y.log.2024_05_01";
  std::ofstream(stale) << "old";
  std::ofstream(other) << "old";
  // Ages are measured against the writer's clock.
  auto old_time = std::chrono::file_clock::from_sys(now - std::chrono::hours(24 * 30));
  // Both files get the same age, 30 days before the writer's time, so only the name can decide
  // which is removed: "x.log." belongs to this writer and "y.log." does not.
  fs::last_write_time(stale, old_time);
  fs::last_write_time(other, old_time);

  ASSERT_TRUE(w.Write("day one").ok());
  // The writer adds the line break itself.
  EXPECT_EQ(ReadFileText(fs::path(dir.path()) / "x.log.2024_05_15"), "day one\n");
  EXPECT_EQ(fs::read_symlink(fs::path(dir.path()) / "x.log"), "x.log.2024_05_15");

  // The stale file goes at the next rotation.
  now += std::chrono::hours(24);
  // The clock now reads 2024-05-16 in Shanghai. Rotation happens within Write: it opens the new
  // day's file, moves the link to it and removes the stale file before it returns.
  ASSERT_TRUE(w.Write("day two").ok());
  EXPECT_EQ(ReadFileText(fs::path(dir.path()) / "x.log.2024_05_16"), "day two\n");
  // Reads through the link, which shows that it follows the new file.
  EXPECT_EQ(ReadFileText(fs::path(dir.path()) / "x.log"), "day two\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "x.log.2024_05_15"));  // one day old: kept
}

}  // namespace
}  // namespace trawlmate::client

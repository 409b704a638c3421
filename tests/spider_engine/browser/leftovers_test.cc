// Browsers that would outlive the service: the parent-death signal of every started browser (and
// the thread it is tied to), and the start-up clean-up of profile folders whose owner has ended,
// run against hand-made folders with stand-in "browser" processes.
#include "spider_engine/browser/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/browser/process_table.h"
#include "support/browser_test_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace trawlmate::spider_engine::browser {
namespace {

using namespace std::chrono_literals;
using testing::FixtureSite;
using utils::Context;

// Generous limits of the event polls below: reached only when the awaited event never comes.
constexpr auto kEventLimit = 60s;
constexpr auto kPoll = 5ms;

// Polls `done` until it holds or the limit passes; the last answer.
bool Await(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// True while the process runs (a zombie has ended).
bool Running(pid_t pid) {
  proc::Stat st;
  return proc::ReadStat(pid, &st) && st.state != 'Z';
}

// Starts `argv` in a session of its own with `extra_env` added to this process's environment, as
// the launcher starts a browser. The child is ours to reap.
pid_t StartProcess(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// How the child ended: the signal that killed it, 0 when it exited.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The id and start time of a process that has ended.
std::pair<pid_t, uint64_t> EndedProcess() {
  pid_t pid = StartProcess({"/bin/sleep", "1000"}, {});
  uint64_t start = 0;
  EXPECT_TRUE(Await([&] { return (start = proc::StartTime(pid)) != 0; }));
  ::kill(pid, SIGKILL);
  Reap(pid);
  return {pid, start};
}

class LeftBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TestTmpDir() + "/root-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (Running(pid)) ::kill(pid, SIGKILL);
      Reap(pid);
    }
    std::filesystem::remove_all(root_);
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::ZombieChildren(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }

  // A profile folder under the test's root with a file of the browser's in it.
  std::string MakeProfile(const std::string& name) {
    std::string dir = root_ + "/trawlmate-chrome-" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Local State") << "{}";
    return dir;
  }
  // A stand-in browser process of the profile `dir`: a `sleep` carrying the folder's mark.
  pid_t StartMarked(const std::string& dir) {
    pid_t pid = StartProcess({"/bin/sleep", "1000"}, {std::string(kProcessMarkEnv) + "=" + dir});
    started_.push_back(pid);
    // Marked once the exec is done.
    EXPECT_TRUE(Await(
        [&] { return proc::HasEnvEntry(pid, std::string(kProcessMarkEnv) + "=" + dir) == 1; }));
    return pid;
  }
  // Another program, not marked.
  pid_t StartUnmarked() {
    pid_t pid = StartProcess({"/bin/sleep", "1000"}, {});
    started_.push_back(pid);
    // Runs its own executable once the exec is done.
    EXPECT_TRUE(Await([&] { return proc::ExePath(pid).find("sleep") != std::string::npos; }));
    return pid;
  }
  // The record of a browser `pid` (as the launcher writes it) owned by an ended service.
  static OwnerRecord GoneOwnerRecord(const std::string& dir, pid_t browser) {
    OwnerRecord r = OwnRecord(dir);
    auto [pid, start] = EndedProcess();
    r.service_pid = pid;
    r.service_start = start;
    r.browser_pid = browser;
    r.browser_start = proc::StartTime(browser);
    r.exe = proc::ExePath(browser);
    return r;
  }

  std::string root_;
  std::vector<pid_t> started_;
};

TEST_F(LeftBrowsers, ABrowserOfAnEndedServiceIsKilledAndItsProfileRemoved) {
  struct Case {
    const char* name;
    std::function<void(OwnerRecord&)> owner;  // how the owner has gone
  } cases[] = {
      {"no-such-process", [](OwnerRecord&) {}},
      // Its id now names another process (this one): the start time tells them apart.
      {"id-reused",
       [](OwnerRecord& r) {
         r.service_pid = ::getpid();
         r.service_start = proc::StartTime(::getpid()) + 1;
       }},
      {"earlier-boot",
       [](OwnerRecord& r) {
         r.boot_id = "00000000-0000-0000-0000-000000000000";
         r.service_pid = ::getpid();
         r.service_start = proc::StartTime(::getpid());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeProfile(c.name);
    pid_t browser = StartMarked(dir);
    pid_t helper = StartMarked(dir);  // a helper in a session of its own, found by its mark
    OwnerRecord r = GoneOwnerRecord(dir, browser);
    c.owner(r);
    ASSERT_FALSE(WriteOwnerRecord(dir, r));

    EXPECT_EQ(ReapLeftBrowsers(root_), 1);
    EXPECT_FALSE(std::filesystem::exists(dir));
    // Both have gone by the time the clean-up returns.
    EXPECT_FALSE(Running(browser));
    EXPECT_FALSE(Running(helper));
    EXPECT_EQ(Reap(browser), SIGKILL);
    EXPECT_EQ(Reap(helper), SIGKILL);
    std::erase(started_, browser);
    std::erase(started_, helper);
  }
}

TEST_F(LeftBrowsers, ARecordOfABrowserWhoseIdWasReusedKillsNothing) {
  // The recorded browser id now names an unmarked program: its start time or its executable
  // differs from the record's.
  struct Case {
    const char* name;
    std::function<void(OwnerRecord&)> change;
  } cases[] = {
      {"start-time", [](OwnerRecord& r) { r.browser_start += 1; }},
      {"executable", [](OwnerRecord& r) { r.exe = "/usr/lib/chromium/chromium-headless-shell"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeProfile(c.name);
    pid_t other = StartUnmarked();
    OwnerRecord r = GoneOwnerRecord(dir, other);
    c.change(r);
    ASSERT_FALSE(WriteOwnerRecord(dir, r));

    EXPECT_EQ(ReapLeftBrowsers(root_), 1);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(Running(other));
  }
}

TEST_F(LeftBrowsers, FoldersOfALiveOwnerOrWithoutAReadableRecordAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, pid_t browser)> write;
  } cases[] = {
      {"live-owner",
       [](const std::string& dir, pid_t browser) {
         OwnerRecord r = OwnRecord(dir);
         r.browser_pid = browser;
         r.browser_start = proc::StartTime(browser);
         r.exe = proc::ExePath(browser);
         ASSERT_FALSE(WriteOwnerRecord(dir, r));
       }},
      {"no-record", [](const std::string&, pid_t) {}},
      {"garbage",
       [](const std::string& dir, pid_t) {
         std::ofstream(dir + "/" + kOwnerRecordFile) << "\x01\x02 not a record";
       }},
      {"cut-short",
       [](const std::string& dir, pid_t browser) {
         OwnerRecord r = GoneOwnerRecord(dir, browser);
         ASSERT_FALSE(WriteOwnerRecord(dir, r));
         std::string text = testing::ReadFileText(dir + "/" + kOwnerRecordFile);
         std::ofstream(dir + "/" + kOwnerRecordFile, std::ios::trunc)
             << text.substr(0, text.size() / 2);
       }},
      {"names-another-folder",
       [](const std::string& dir, pid_t browser) {
         OwnerRecord r = GoneOwnerRecord(dir, browser);
         r.mark = dir + "-other";
         ASSERT_FALSE(WriteOwnerRecord(dir, r));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeProfile(c.name);
    pid_t browser = StartMarked(dir);
    c.write(dir, browser);

    EXPECT_EQ(ReapLeftBrowsers(root_), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/Local State"));
    EXPECT_TRUE(Running(browser));
  }
}

// The launcher's record, as the next start of the service reads it.
TEST_F(LeftBrowsers, AStartedBrowsersProfileNamesItsOwnerAndItself) {
  auto p = ChromeProcess::Start(ResolveExecPath(""), DefaultFlags(), Context::Background());
  ASSERT_FALSE(p.err) << p.err.message();
  auto record = ReadOwnerRecord(p.value->profile_dir());
  ASSERT_FALSE(record.err) << record.err.message();
  ASSERT_TRUE(record.value);
  const OwnerRecord& r = *record.value;
  EXPECT_EQ(r.service_pid, ::getpid());
  EXPECT_EQ(r.service_start, proc::StartTime(::getpid()));
  EXPECT_EQ(r.browser_pid, p.value->pid());
  EXPECT_EQ(r.browser_start, proc::StartTime(p.value->pid()));
  EXPECT_EQ(r.exe, proc::ExePath(p.value->pid()));
  EXPECT_EQ(r.mark, p.value->profile_dir());
  EXPECT_EQ(proc::HasEnvEntry(p.value->pid(), std::string(kProcessMarkEnv) + "=" + r.mark), 1);
  // Its owner runs: the clean-up leaves it alone.
  EXPECT_EQ(ReapLeftBrowsers(testing::TestTmpDir()), 0);
  EXPECT_TRUE(Running(p.value->pid()));
  p.value->Terminate();
}

class ParentDeath : public LeftBrowsers {
 protected:
  FixtureSite site;
};

TEST_F(ParentDeath, ABrowserStartedByAThreadThatEndedLivesOn) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  pid_t tid = 0;
  std::thread starter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_FALSE(tab->ChromeRun(
        {[&](BrowserTab& t) { return NavigateAndWait(t, site.Url("/index.html")); }}));
  });
  starter.join();
  // Gone from the kernel's table only after its children's parent-death signals were sent.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(Await([&] { return !std::filesystem::exists(task); }));
  const int pid = tab->BrowserPid();
  ASSERT_GT(pid, 0);
  Error err =
      tab->ChromeRun({[&](BrowserTab& t) { return NavigateAndWait(t, site.Url("/index.html")); }});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(tab->BrowserPid(), pid);
  EXPECT_TRUE(Running(pid));
  tab->ContextCancel();
}

// Run by the next test in a process of its own: starts a browser, reports it, and waits to be
// killed.
TEST(LauncherProcess, StartsABrowserAndWaitsToBeKilled) {
  const char* out = std::getenv("TRAWLMATE_TEST_LAUNCHER_REPORT");
  if (out == nullptr) GTEST_SKIP() << "started by ParentDeath.AKilledLauncherLeavesNoBrowser";
  std::filesystem::remove_all(testing::TestTmpDir());  // this process's own, unused
  ::setenv("TMPDIR", std::getenv("TRAWLMATE_TEST_LAUNCHER_ROOT"), 1);
  auto p = ChromeProcess::Start(ResolveExecPath(""), DefaultFlags(), Context::Background());
  ASSERT_FALSE(p.err) << p.err.message();
  const std::string temp = std::string(out) + ".tmp";
  std::ofstream(temp) << p.value->pid() << "\n" << p.value->profile_dir() << "\n";
  std::filesystem::rename(temp, out);
  for (;;) ::pause();
}

TEST_F(ParentDeath, AKilledLauncherLeavesNoBrowser) {
  const std::string report = root_ + "/report";
  pid_t launcher = StartProcess(
      {proc::ExePath(::getpid()), "--gtest_filter=LauncherProcess.*"},
      {"TRAWLMATE_TEST_LAUNCHER_REPORT=" + report, "TRAWLMATE_TEST_LAUNCHER_ROOT=" + root_});
  ASSERT_TRUE(Await([&] { return std::filesystem::exists(report) || !Running(launcher); }));
  pid_t browser = 0;
  std::string profile;
  std::ifstream(report) >> browser >> profile;
  ASSERT_GT(browser, 0) << "the launcher ended without starting a browser";
  ASSERT_TRUE(Running(browser));
  const std::string mark = std::string(kProcessMarkEnv) + "=" + profile;

  ::kill(launcher, SIGKILL);
  EXPECT_EQ(Reap(launcher), SIGKILL);
  // The browser and every process it started end; they are re-parented to this process (a
  // subreaper, with no other children now) and reaped here.
  const pid_t self = ::getpid();
  EXPECT_TRUE(Await([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    int left = 0;
    proc::ForEach([&](const proc::Stat& st) {
      left += st.ppid == self || (st.state != 'Z' && proc::HasEnvEntry(st.pid, mark) == 1);
    });
    return left == 0;
  }));
  // The next start of a service removes what is left: the profile.
  EXPECT_TRUE(std::filesystem::exists(profile));
  EXPECT_EQ(ReapLeftBrowsers(root_), 1);
  EXPECT_FALSE(std::filesystem::exists(profile));
}

}  // namespace
}  // namespace trawlmate::spider_engine::browser

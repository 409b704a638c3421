// The browsers of runs in progress do not outlive the service: a service that is killed leaves
// none running and its next start removes their profiles; a service stopped by SIGTERM ends them
// itself. Each service gets a TMPDIR of its own, so its profiles and browsers are told apart from
// those of other tests running at the same time.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

// A limit for the polls below, reached only when the awaited event never comes.
constexpr auto kEventLimit = std::chrono::seconds(120);
// Five workers crawl three listing pages and their detail pages.
constexpr const char* kRun = "/async_page_task?task_id=21&page_start=1&limit=3&pool_size=5";

bool Await(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `fn(pid, pgid, environ)` for every running process (not a zombie).
void ForEachRunning(const std::function<void(pid_t, pid_t, const std::string&)>& fn) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::string stat = ReadFileText(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    int ppid = 0, pgid = 0;
    if (std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &pgid) != 2) continue;
    fn(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(pgid),
       ReadFileText(e.path() / "environ"));
  }
}

// The process groups of the browsers whose profile is below `root`: their main processes carry
// the browser mark naming a folder there, and `root` as their TMPDIR. A browser's group holds all
// its helpers, also those forked from its zygote in the shared mode, which start without the mark.
std::set<pid_t> BrowserGroupsUnder(const std::string& root) {
  const std::string mark = "TRAWLMATE_BROWSER_MARK=" + root + "/";
  const std::string tmpdir = "TMPDIR=" + root;
  std::set<pid_t> groups;
  ForEachRunning([&](pid_t, pid_t pgid, const std::string& env) {
    bool marked = false, ours = false;
    for (size_t pos = 0; pos < env.size();) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      std::string_view entry(env.data() + pos, end - pos);
      marked = marked || entry.rfind(mark, 0) == 0;
      ours = ours || entry == tmpdir;
      pos = end + 1;
    }
    if (marked && ours) groups.insert(pgid);
  });
  return groups;
}

// Running processes in `groups`.
int ProcessesIn(const std::set<pid_t>& groups) {
  int n = 0;
  ForEachRunning([&](pid_t, pid_t pgid, const std::string&) { n += groups.count(pgid) > 0; });
  return n;
}

// Running processes of the browsers whose profile is below `root`.
int BrowserProcessesUnder(const std::string& root) { return ProcessesIn(BrowserGroupsUnder(root)); }

int ProfilesUnder(const std::string& root) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    n += e.path().filename().string().rfind("trawlmate-chrome-", 0) == 0;
  }
  return n;
}

ServiceOptions Options(const std::string& tmpdir) {
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"TMPDIR", tmpdir}};
  opts.unset_env = {"CHROME_PATH", "MYSQL_DSN"};
  return opts;
}

// Starts the run on `service` and waits until each of its five workers has a browser (in the
// shared-browser mode: until the run's one browser runs with its helpers).
void StartRunAndAwaitBrowsers(ServiceProcess& service, const std::string& tmpdir) {
  const char* mode = std::getenv("TRAWLMATE_BROWSER_MODE");
  const int profiles = mode != nullptr && std::string_view(mode) == "shared" ? 1 : 5;
  HttpAnswer a = HttpGet(service.port(), kRun);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  ASSERT_TRUE(Await([&] {
    return (ProfilesUnder(tmpdir) >= profiles && BrowserProcessesUnder(tmpdir) >= 5) ||
           service.Wait(std::chrono::milliseconds(0));
  }));
  ASSERT_FALSE(service.Wait(std::chrono::milliseconds(0))) << service.Stderr();
}

TEST(LeftBrowsers, AKilledServiceLeavesNoBrowserAndItsNextStartNoProfile) {
  TempDir tmp;
  auto first = std::make_unique<ServiceProcess>(Options(tmp.path()));
  ASSERT_TRUE(first->WaitReady()) << first->Stderr();
  StartRunAndAwaitBrowsers(*first, tmp.path());
  ASSERT_GT(ProfilesUnder(tmp.path()), 0);

  const std::set<pid_t> groups = BrowserGroupsUnder(tmp.path());
  const pid_t first_pid = first->pid();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(), 128 + SIGKILL);
  first.reset();
  const int left = ProfilesUnder(tmp.path());
  // The kernel ends the browsers with the service, and their helpers go with them.
  EXPECT_TRUE(Await([&] { return ProcessesIn(groups) == 0; }));

  // The next start removes the profiles before it serves.
  ServiceProcess second(Options(tmp.path()));
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  EXPECT_EQ(ProfilesUnder(tmp.path()), 0);
  EXPECT_EQ(BrowserProcessesUnder(tmp.path()), 0);
  // One line per removed profile, naming the ended service.
  const std::string out = second.Stderr();
  const std::string line = "reaped a browser left by an ended service";
  int lines = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    size_t end = out.find('\n', at);
    std::string text = out.substr(at, end == std::string::npos ? end : end - at);
    EXPECT_NE(text.find("owner=" + std::to_string(first_pid)), std::string::npos) << text;
    ++lines;
  }
  EXPECT_EQ(lines, left) << out;
}

TEST(LeftBrowsers, AServiceStoppedByASignalEndsTheBrowsersOfItsRuns) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    ServiceProcess service(Options(tmp.path()));
    ASSERT_TRUE(service.WaitReady()) << service.Stderr();
    StartRunAndAwaitBrowsers(service, tmp.path());
    const std::set<pid_t> groups = BrowserGroupsUnder(tmp.path());

    service.Signal(sig);
    std::optional<int> status = service.Wait(kEventLimit);
    ASSERT_TRUE(status) << "the service did not stop";
    EXPECT_EQ(*status, 0) << service.Stderr();
    // The profiles are removed by the service itself, before it exits.
    EXPECT_EQ(ProfilesUnder(tmp.path()), 0);
    EXPECT_TRUE(Await([&] { return ProcessesIn(groups) == 0; }));
  }
}

}  // namespace
}  // namespace trawlmate::testing

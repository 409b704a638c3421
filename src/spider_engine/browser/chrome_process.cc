#include "spider_engine/browser/chrome_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "client/metrics.h"
#include "global_var/settings.h"
#include "spider_engine/browser/leftovers.h"
#include "spider_engine/browser/process_table.h"
#include "spider_engine/browser/spawner.h"
#include "spider_engine/browser/wake_fd.h"
#include "utils/clock/waits.h"

extern char** environ;

namespace trawlmate::spider_engine::browser {

namespace clock = utils::clock;
using namespace std::chrono_literals;

namespace {

// How often a starting browser is looked at when the kernel gives no folder watch, and how often
// the helpers of an ending browser are looked for while some are still ending. Polls, not waits
// of the system.
constexpr auto kProcessPoll = 2ms;
// Rounds of that look without anything reaped after which helpers still ending (stuck in the
// kernel) are left to the next browser's end, which reaps them once they are zombies.
constexpr int kHelperRounds = 250;
// Profiles go to the memory file system only while it has this much room.
constexpr uint64_t kSharedMemoryMinFree = 1ull << 30;
constexpr const char* kSharedMemoryDir = "/dev/shm";
// The file in which the browser reports its DevTools port and path.
constexpr std::string_view kPortFile = "DevToolsActivePort";

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The last few lines of the browser's own error output, for a start error.
std::string Tail(const std::string& text, size_t max_lines) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  size_t pos = end;
  for (size_t lines = 0; pos > 0 && lines < max_lines; ++lines) {
    size_t nl = text.rfind('\n', pos - 1);
    pos = nl == std::string::npos ? 0 : nl;
  }
  std::string tail = text.substr(pos, end - pos);
  while (!tail.empty() && tail.front() == '\n') tail.erase(0, 1);
  return tail;
}

// Waits until the process of `pidfd` has exited or `until` passes (never passes when absent).
// True when it has exited.
bool WaitExit(int pidfd, std::optional<clock::SteadyTime> until = std::nullopt) {
  for (;;) {
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock::SteadyNow());
      timeout = static_cast<int>(std::max(left, 0ms).count());
    }
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The main processes of the browsers started and not yet reaped by their own `Terminate`. A
// browser's main process is reaped by its owner alone, so while it is registered its id names
// that browser's process group and nobody else's. Starting and registering a browser, and every
// reap of a browser process, happen under `mu`: a zombie seen as unregistered there is nobody's
// main process.
struct MainProcesses {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

MainProcesses& Mains() {
  static auto* mains = new MainProcesses();  // used by browsers ending at process exit
  return *mains;
}

// The browsers of the process that are not destroyed yet, for ending them all at once when the
// service stops. Once they were ended, no browser starts any more.
class LiveBrowsers {
 public:
  bool Add(ChromeProcess* p) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    procs_.insert(p);
    return true;
  }
  // Waits while an end of all browsers is in progress, so the browser is not destroyed under it.
  void Remove(ChromeProcess* p) {
    std::lock_guard lock(mu_);
    procs_.erase(p);
  }
  void EndAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (ChromeProcess* p : procs_) p->Terminate();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<ChromeProcess*> procs_;
};

LiveBrowsers& Live() {
  static auto* live = new LiveBrowsers();  // used by browsers ending at process exit
  return *live;
}

// Reaps the zombie child `pid` unless it is a running browser's main process. The wait goes
// through a process descriptor, so it reaches the process that had the id when it was opened, or
// nobody: a reused id is never waited for. 1 when reaped; -1 when it is ours but not done yet (a
// process whose first thread has ended shows as a zombie while its other threads are ending);
// 0 when there is nothing to reap.
int ReapOrphan(pid_t pid) {
  int fd = proc::PidfdOpen(pid);
  if (fd < 0) return 0;
  siginfo_t info{};
  int rc = 0;
  {
    std::lock_guard lock(Mains().mu);
    if (!Mains().pids.contains(pid)) {
      while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG)) < 0 &&
             errno == EINTR) {
      }
    } else {
      rc = -1;
    }
  }
  ::close(fd);
  if (rc < 0) return 0;  // somebody's main process, or not our child
  return info.si_pid == pid ? 1 : -1;
}

// The last process id the kernel handed out, or -1 when unknown.
long LastPid() {
  std::string text = proc::ReadFile("/proc/sys/kernel/ns_last_pid");
  return text.empty() ? -1 : std::atol(text.c_str());
}

bool LooksLikeBrowser(const std::string& comm) {
  return comm.rfind("chrom", 0) == 0 || comm.rfind("headless", 0) == 0 ||
         comm.rfind("chrome_crashpad", 0) == 0;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::string_view rest(dirs);
  for (;;) {
    size_t end = rest.find(':');
    std::string_view dir = rest.substr(0, end);
    std::string candidate;
    candidate.reserve(dir.size() + name.size() + 2);
    candidate.append(dir.empty() ? std::string_view(".") : dir).append(1, '/').append(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

std::string ResolveExecPath(const std::string& chrome_path) {
  if (!chrome_path.empty()) {
    std::string found = LookPath(chrome_path);
    return found.empty() ? chrome_path : found;
  }
  static const char* const kNames[] = {
      "headless_shell",        "headless-shell",         "chromium",
      "chromium-browser",      "google-chrome",          "google-chrome-stable",
      "google-chrome-beta",    "google-chrome-unstable", "/usr/bin/google-chrome",
      "/usr/local/bin/chrome", "/snap/bin/chromium",     "chrome"};
  for (const char* name : kNames) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "google-chrome";
}

std::vector<std::string> DefaultFlags() {
  std::vector<std::string> flags = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--use-mock-keychain",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "--force-color-profile=srgb",
      "--password-store=basic",
      "--blink-settings=imagesEnabled=false",
      "--disable-setuid-sandbox",
      "--no-zygote",
      "--no-sandbox",
      "--disable-plugins",
  };
  // The operator's user agent (TRAWLMATE_USER_AGENT) names us to the sites; else the one pages
  // have always seen.
  flags.push_back("--user-agent=" +
                  (global_var::UserAgent.empty()
                       ? std::string("Mozilla/5.0 (Windows NT 6.3; Win64; x64) AppleWebKit/537.36 "
                                     "(KHTML, like Gecko) Chrome/73.0.3683.103 Safari/537.36")
                       : global_var::UserAgent));
  return flags;
}

std::vector<std::string> SharedFlags() {
  std::vector<std::string> flags = DefaultFlags();
  std::erase(flags, "--no-zygote");
  return flags;
}

std::string ProfileRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != 0) return tmp;
  struct statfs fs {};
  if (::statfs(kSharedMemoryDir, &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
      static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) >=
          kSharedMemoryMinFree &&
      ::access(kSharedMemoryDir, W_OK | X_OK) == 0) {
    return kSharedMemoryDir;
  }
  return "/tmp";
}

void BecomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

Result<std::unique_ptr<ChromeProcess>> ChromeProcess::Start(const std::string& exec,
                                                            const std::vector<std::string>& flags,
                                                            const utils::ContextPtr& ctx) {
  std::unique_ptr<ChromeProcess> proc(new ChromeProcess());
  // Registered before anything exists, so that an end of all browsers also ends this one or
  // keeps it from starting; the process lock is held until the browser runs.
  if (!Live().Add(proc.get())) return Error::Msg(kBrowsersEnded);
  std::unique_lock self_lock(proc->mu_);
  if (proc->terminated_) return Error::Msg(kBrowsersEnded);  // ended between the two
  std::string root = ProfileRoot();
  std::string templ = root + "/trawlmate-chrome-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    proc->terminated_ = true;
    return Error::Fmt("[Browser] create profile folder in [{}] error:[{}]", root,
                      std::strerror(errno));
  }
  proc->profile_dir_ = templ;
  proc->mark_ = std::string(kProcessMarkEnv) + "=" + templ;
  // The owner record comes before the browser, so that a folder whose browser may run always
  // names its owner; it is completed once the browser runs.
  OwnerRecord record = OwnRecord(templ);
  if (Error err = WriteOwnerRecord(templ, record)) {
    proc->terminated_ = true;
    proc::RemoveTree(AT_FDCWD, templ.c_str());
    return Error::Fmt("[Browser] start chrome:[{}] error:[{}]", exec, err);
  }

  ChildLaunch launch;
  launch.exec = exec;
  launch.argv.reserve(flags.size() + 4);
  launch.argv.push_back(exec);
  launch.argv.insert(launch.argv.end(), flags.begin(), flags.end());
  launch.argv.push_back("--user-data-dir=" + templ);
  launch.argv.push_back("--remote-debugging-port=0");
  launch.argv.push_back("about:blank");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kProcessMarkEnv, std::strlen(kProcessMarkEnv)) == 0) continue;
    launch.envp.emplace_back(*e);
  }
  launch.envp.push_back(proc->mark_);
  const std::string log_path = templ + "/chrome_stderr.log";
  launch.stderr_path = log_path;
  // Its own session, hence its own process group, so that the browser and everything it starts
  // end together; and its own scheduling group where the kernel groups by session, so that
  // browsers running side by side each get a share of the processors, as separately started
  // programs do, instead of all sharing the one of the service.
  // Registered (under the lock of the main processes) before any other browser's end can see it
  // as a zombie.
  launch.guard = &Mains().mu;
  launch.on_start = [](const SpawnedChild& child) {
    Mains().pids.insert(child.pid);
    client::metrics::Global().BrowsersRunning().Increment();
  };
  // A start given up while the child was being made: the child is ended by an unregistered
  // process of its own, which removes the profile as well.
  launch.on_abandon = [templ, mark = proc->mark_](const SpawnedChild& child) {
    std::unique_ptr<ChromeProcess> orphan(new ChromeProcess());
    orphan->pid_ = child.pid;
    orphan->pidfd_ = child.pidfd;
    orphan->profile_dir_ = templ;
    orphan->mark_ = mark;
    orphan->Terminate();
  };
  int sys_error = 0;
  auto child = SpawnWithParentDeathSignal(std::move(launch), ctx, &sys_error);
  if (child.err) {
    proc->terminated_ = true;
    if (sys_error == 0) return child.err;  // the context ended: the spawner owns the folder now
    proc::RemoveTree(AT_FDCWD, templ.c_str());
    return Error::Fmt("[Browser] start chrome:[{}] error:[{}]", exec, std::strerror(sys_error));
  }
  proc->pid_ = child.value.pid;
  proc->pidfd_ = child.value.pidfd;
  record.browser_pid = proc->pid_;
  record.browser_start = proc::StartTime(proc->pid_);
  record.exe = proc::ExePath(proc->pid_);
  if (Error err = WriteOwnerRecord(templ, record)) {
    self_lock.unlock();
    proc->Terminate();
    return Error::Fmt("[Browser] start chrome:[{}] error:[{}]", exec, err);
  }
  self_lock.unlock();

  const auto limit = clock::Scaled(clock::waits::kBrowserStartLimit);
  const auto give_up = clock::SteadyNow() + limit;
  const std::string port_file = templ + "/" + std::string(kPortFile);
  // The browser writes its endpoint into the profile. A watch on the folder wakes us when a file
  // there is complete and the process descriptor when the browser ends, so the start costs a few
  // wake-ups rather than a poll loop; the file is read only when the watch names it.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, templ.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  struct CloseWatch {
    int fd;
    ~CloseWatch() {
      if (fd >= 0) ::close(fd);
    }
  } close_watch{watch};
  // The end of the context wakes the wait as well, so it needs no time slices. The context may
  // still end after the wait is over, so it holds the eventfd weakly.
  auto wake = std::make_shared<WakeFd>();
  if (ctx) {
    std::weak_ptr<WakeFd> weak = wake;
    ctx->OnDone([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
  }
  bool look = true;  // the file may be there before the watch saw it: read once at first
  for (;;) {
    if (look) {
      std::string text = proc::ReadFile(port_file);
      size_t nl = text.find('\n');
      if (nl != std::string::npos && nl > 0) {
        std::string port = text.substr(0, nl);
        std::string path = text.substr(nl + 1);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        // "/devtools/browser/" and a 36-character id: a file still being written is read again.
        if (path.rfind("/devtools/browser/", 0) == 0 && path.size() >= 54) {
          proc->ws_url_ = "ws://127.0.0.1:" + port + path;
          return proc;
        }
      }
    }
    if (proc->Exited()) {
      std::string out = Tail(proc::ReadFile(log_path), 5);
      proc->Terminate();
      return Error::Fmt("[Browser] chrome:[{}] exited before reporting its DevTools endpoint:[{}]",
                        exec, out);
    }
    if (Error err = ctx ? ctx->Err() : Error()) {
      proc->Terminate();
      return err;
    }
    auto now = clock::SteadyNow();
    if (now >= give_up) {
      proc->Terminate();
      return Error::Fmt("[Browser] chrome:[{}] did not report its DevTools endpoint within {}",
                        exec, clock::FormatDuration(limit));
    }
    if (watch < 0) {
      (void)clock::SleepUntil(ctx ? ctx : utils::Context::Background(), now + kProcessPoll);
      continue;
    }
    auto until = give_up;
    if (ctx && ctx->Deadline() && *ctx->Deadline() < until) until = *ctx->Deadline();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // A descriptor that could not be made is -1, which poll passes over.
    pollfd fds[3] = {{watch, POLLIN, 0}, {proc->pidfd_, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    ::poll(fds, 3, static_cast<int>(std::max(left + 1ms, 1ms).count()));
    look = false;
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = ::read(watch, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
        if ((ev->mask & IN_Q_OVERFLOW) != 0 || (ev->len > 0 && kPortFile == ev->name)) look = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

ChromeProcess::~ChromeProcess() {
  Live().Remove(this);
  Terminate();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChromeProcess::Exited() const {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ChromeProcess::EndHelpers() const {
  // Members of the group are re-parented to us as their parents end, and become our zombies once
  // the group's kill has ended them. Helpers that the browser started in a session of their own
  // (the crash handlers) are outside the group; they carry the mark in their environment and are
  // killed here. Dead ones that were re-parented to us can't be told apart any more: every dead
  // browser helper of ours is reaped, whoever's it was, since nobody else waits for it.
  const pid_t self = ::getpid();
  for (int idle = 0; idle < kHelperRounds;) {
    bool ending = false;  // something that will be our zombie is still ending
    std::vector<pid_t> zombies;
    // Helpers are started after the browser, so they have higher ids unless the ids wrapped
    // around since; then every process is looked at.
    long last = LastPid();
    proc::ForEach(
        [&](const proc::Stat& st) {
          if (st.pid == self || st.pid == pid_) return;
          const bool member = st.pgrp == pid_;
          if (st.state == 'Z') {
            if (st.ppid == self && (member || LooksLikeBrowser(st.comm))) {
              zombies.push_back(st.pid);
            } else if (member) {
              ending = true;  // its parent, a member as well, is still ending
            }
            return;
          }
          if (member) {
            ending = true;  // killed with the group
            return;
          }
          if ((st.ppid != self && st.ppid != 1) || !LooksLikeBrowser(st.comm)) return;
          // A marked helper of ours, or one ending right now (its environment can't be read any
          // more), is about to be a zombie of ours.
          if (proc::KillIfMarked(st.pid, mark_) != 0 && st.ppid == self) ending = true;
        },
        last >= pid_ ? pid_ : 0);
    bool reaped = false;
    for (pid_t z : zombies) {
      int r = ReapOrphan(z);
      reaped = reaped || r > 0;
      ending = ending || r < 0;
    }
    // Once something was reaped, one more look finds late orphans (children of members that
    // were still ending).
    if (!ending && !reaped) return;
    idle = reaped ? 0 : idle + 1;
    if (ending) std::this_thread::sleep_for(kProcessPoll);
  }
}

void ChromeProcess::Terminate(clock::Duration grace) {
  std::lock_guard self_lock(mu_);
  if (terminated_) return;
  terminated_ = true;
  if (pidfd_ >= 0 && !reaped_) {
    if (grace > clock::Duration::zero()) WaitExit(pidfd_, clock::SteadyNow() + grace);
    // The main process is reaped only below, by us, so its id still names the browser's own
    // process group (its session) and nobody else's.
    ::kill(-pid_, SIGKILL);
    WaitExit(pidfd_);
    EndHelpers();
    {
      std::lock_guard lock(Mains().mu);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
      }
      Mains().pids.erase(pid_);
      client::metrics::Global().BrowsersRunning().Decrement();
    }
    // The descriptor stays open (and readable) until the destructor, so that a look at it from
    // another thread never meets a closed or reused descriptor.
    reaped_ = true;
  }
  if (!profile_dir_.empty()) proc::RemoveTree(AT_FDCWD, profile_dir_.c_str());
}

void TerminateAllBrowsers() { Live().EndAll(); }

}  // namespace trawlmate::spider_engine::browser

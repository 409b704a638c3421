#include "spider_engine/browser/chrome_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::string comm;
};

bool ReadProcStat(pid_t pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* open = std::strchr(buf, '(');
  char* close = std::strrchr(buf, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  out->pid = pid;
  out->comm.assign(open + 1, close);
  int ppid = 0, pgrp = 0;
  char state = 0;
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  out->state = state;
  out->ppid = ppid;
  out->pgrp = pgrp;
  return true;
}

// 1 when the process carries `entry` in its environment, 0 when not, -1 when the environment
// can't be read any more (the process is ending).
int HasMark(pid_t pid, const std::string& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
  std::string env = ReadFile(path);
  if (env.empty()) return -1;
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, end - pos, entry) == 0) return 1;
    pos = end + 1;
  }
  return 0;
}

// Every process of the system, read from /proc.
// Processes with an id above `after` only, when given (0: all).
template <typename Fn>
void ForEachProcess(Fn fn, pid_t after = 0) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    auto pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= after) continue;
    ProcStat st;
    if (ReadProcStat(pid, &st)) fn(st);
  }
  ::closedir(dir);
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

// A process descriptor of `pid` (-1 when it is gone), and a signal through one: it reaches the
// process the descriptor was opened on, or nobody. (The C library's declarations of these lack C
// linkage for C++, so the system calls are made directly.)
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void PidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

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

// Reaps the zombie child `pid` unless it is a running browser's main process. The wait goes
// through a process descriptor, so it reaches the process that had the id when it was opened, or
// nobody: a reused id is never waited for. 1 when reaped; -1 when it is ours but not done yet (a
// process whose first thread has ended shows as a zombie while its other threads are ending);
// 0 when there is nothing to reap.
int ReapOrphan(pid_t pid) {
  int fd = PidfdOpen(pid);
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

// Kills `pid` when it carries `mark`. The process descriptor is opened before the mark is read,
// so the signal reaches the process that was read (a marked process is ours whatever its id) or,
// when that one ended meanwhile, nobody. 1 when killed, 0 when not marked, -1 when the mark
// can't be read any more (the process is ending).
int KillIfMarked(pid_t pid, const std::string& mark) {
  if (int first = HasMark(pid, mark); first != 1) return first;
  int fd = PidfdOpen(pid);
  if (fd < 0) return -1;
  int marked = HasMark(pid, mark);
  if (marked == 1) PidfdKill(fd);
  ::close(fd);
  return marked;
}

// Removes a folder tree with the *at calls on open folders: no lookup of each path from the root,
// no status call where the listing tells the kind, and the folder is removed as soon as one
// listing has emptied it (the usual case) instead of after a last, empty listing.
void RemoveTree(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  alignas(dirent64) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (e->d_type == DT_DIR) {
        RemoveTree(fd, e->d_name);
      } else if (::unlinkat(fd, e->d_name, 0) < 0 && errno == EISDIR) {
        RemoveTree(fd, e->d_name);
      }
    }
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// The last process id the kernel handed out, or -1 when unknown.
long LastPid() {
  std::string text = ReadFile("/proc/sys/kernel/ns_last_pid");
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
      "headless_shell",       "headless-shell",        "chromium",
      "chromium-browser",     "google-chrome",         "google-chrome-stable",
      "google-chrome-beta",   "google-chrome-unstable", "/usr/bin/google-chrome",
      "/usr/local/bin/chrome", "/snap/bin/chromium",   "chrome"};
  for (const char* name : kNames) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "google-chrome";
}

std::vector<std::string> DefaultFlags() {
  return {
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
      "--user-agent=Mozilla/5.0 (Windows NT 6.3; Win64; x64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/73.0.3683.103 Safari/537.36",
  };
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
  std::string root = ProfileRoot();
  std::string templ = root + "/trawlmate-chrome-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return Error::Fmt("[Browser] create profile folder in [{}] error:[{}]", root,
                      std::strerror(errno));
  }
  proc->profile_dir_ = templ;
  proc->mark_ = std::string(kProcessMarkEnv) + "=" + templ;

  std::vector<std::string> args;
  args.reserve(flags.size() + 4);
  args.push_back(exec);
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("--user-data-dir=" + templ);
  args.push_back("--remote-debugging-port=0");
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kProcessMarkEnv, std::strlen(kProcessMarkEnv)) == 0) continue;
    envp.push_back(*e);
  }
  envp.push_back(proc->mark_.data());
  envp.push_back(nullptr);

  std::string log_path = templ + "/chrome_stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session, hence its own process group, so that the browser and everything it starts
  // end together; and its own scheduling group where the kernel groups by session, so that
  // browsers running side by side each get a share of the processors, as separately started
  // programs do, instead of all sharing the one of the service.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = 0;
  {
    // Registered before any other browser's end can see it as a zombie.
    std::lock_guard lock(Mains().mu);
    rc = ::posix_spawn(&pid, exec.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      int pidfd = PidfdOpen(pid);
      if (pidfd < 0) {
        rc = errno;
        // Not reaped yet, so the id is still this child's (and its new group's).
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        Mains().pids.insert(pid);
        client::metrics::Global().BrowsersRunning().Increment();
        proc->pid_ = pid;
        proc->pidfd_ = pidfd;
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::error_code ec;
    std::filesystem::remove_all(proc->profile_dir_, ec);
    proc->terminated_ = true;
    return Error::Fmt("[Browser] start chrome:[{}] error:[{}]", exec, std::strerror(rc));
  }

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
      std::string text = ReadFile(port_file);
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
      std::string out = Tail(ReadFile(log_path), 5);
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

ChromeProcess::~ChromeProcess() { Terminate(); }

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
    ForEachProcess(
        [&](const ProcStat& st) {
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
          if (KillIfMarked(st.pid, mark_) != 0 && st.ppid == self) ending = true;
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
  if (terminated_) return;
  terminated_ = true;
  if (pidfd_ >= 0) {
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
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (!profile_dir_.empty()) RemoveTree(AT_FDCWD, profile_dir_.c_str());
}

}  // namespace trawlmate::spider_engine::browser

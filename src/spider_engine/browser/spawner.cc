#include "spider_engine/browser/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "spider_engine/browser/process_table.h"

namespace trawlmate::spider_engine::browser {

namespace {

// The stack the child runs on until its exec; the parent thread is suspended meanwhile, so one
// stack serves every start.
constexpr size_t kChildStack = 64 * 1024;

// The kernel's layout of a signal action (with the restorer field of x86-64 and arm64).
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};
constexpr int kLastSignal = 64;

// What the child needs, prepared by the spawner thread; `error` is written by the child (the
// memory is shared until the exec) when the start fails.
struct ChildArgs {
  const char* exec;
  char* const* argv;
  char* const* envp;
  const char* stderr_path;
  pid_t parent;
  int error;
};

// Opens `path` onto descriptor `target`; the error number on failure, else 0.
__attribute__((no_sanitize("address", "undefined"))) int OpenOnto(int target, const char* path,
                                                                  int flags) {
  long fd = ::syscall(SYS_openat, AT_FDCWD, path, flags, 0600);
  if (fd < 0) return errno;
  if (fd != target) {
    if (::syscall(SYS_dup3, fd, target, 0) < 0) return errno;
    ::syscall(SYS_close, fd);
  }
  return 0;
}

// Closes every descriptor above standard error: the browser talks to us over its DevTools port
// only, and must not hold the service's listeners, connections and files, most of which are not
// closed on exec. The error number on failure, else 0.
__attribute__((no_sanitize("address", "undefined"))) int CloseInherited() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return 0;
  if (errno != ENOSYS) return errno;
  // A kernel without close_range (before 5.9): one by one, up to the descriptor limit.
  struct KernelLimit {
    uint64_t cur, max;
  } limit{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) < 0) return errno;
  for (uint64_t fd = 3; fd < limit.cur && fd <= INT32_MAX; ++fd) ::syscall(SYS_close, fd);
  return 0;
}

// The child between the fork and the exec: system calls only, on its own stack, sharing the
// parent's memory (so nothing here is instrumented, allocates or takes a lock).
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  int err = 0;
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) {
    err = errno;
  } else if (::syscall(SYS_getppid) != a->parent) {
    // The parent ended before the signal was armed: nobody would end this child.
    err = ESRCH;
  } else if (::syscall(SYS_setsid) < 0) {
    err = errno;
  } else if ((err = OpenOnto(0, "/dev/null", O_RDONLY)) == 0 &&
             (err = OpenOnto(1, "/dev/null", O_WRONLY)) == 0 &&
             (err = OpenOnto(2, a->stderr_path, O_WRONLY | O_CREAT | O_TRUNC)) == 0 &&
             (err = CloseInherited()) == 0) {
    // Caught signals go back to their defaults before the mask opens, so that none of the
    // service's handlers runs here; SIGPIPE, SIGTERM and SIGINT do even when ignored.
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig <= kLastSignal; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction old{};
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(unsigned long)) < 0) continue;
      const bool reset = sig == SIGPIPE || sig == SIGTERM || sig == SIGINT ||
                         (old.handler != SIG_DFL && old.handler != SIG_IGN);
      if (reset) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    }
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, a->exec, a->argv, a->envp);
    err = errno;
  }
  a->error = err != 0 ? err : EINVAL;
  ::syscall(SYS_exit, 127);
  return 127;
}

struct Request {
  ChildLaunch launch;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int sys_error = 0;
  SpawnedChild child;
};

class Spawner {
 public:
  static Spawner& Get() {
    static auto* spawner = new Spawner();  // lives as long as the process, like its thread
    return *spawner;
  }

  void Submit(const std::shared_ptr<Request>& r) {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
    cv_.notify_one();
  }

 private:
  Spawner() {
    stack_ = static_cast<char*>(::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
    // The thread starts with every signal blocked, so that the stop signals reach other threads
    // and a child never runs a handler of the service before its exec.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  void Loop() {
    // Named for itself, not after the thread that happened to start it.
    pthread_setname_np(pthread_self(), "browser-spawn");
    for (;;) {
      std::shared_ptr<Request> r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      Serve(*r);
    }
  }

  void Serve(Request& r) {
    {
      std::lock_guard lock(r.mu);
      if (r.abandoned) return;  // the caller is gone before anything started
    }
    int err = 0;
    SpawnedChild child;
    {
      std::unique_lock<std::mutex> guard;
      if (r.launch.guard != nullptr) guard = std::unique_lock(*r.launch.guard);
      err = Start(r.launch, &child);
      if (err == 0 && r.launch.on_start) r.launch.on_start(child);
    }
    std::unique_lock lock(r.mu);
    if (r.abandoned) {
      lock.unlock();
      if (err == 0 && r.launch.on_abandon) r.launch.on_abandon(child);
      return;
    }
    r.sys_error = err;
    r.child = child;
    r.done = true;
    r.cv.notify_all();  // under the lock: the waiter frees the request once it sees `done`
  }

  // The error number of a failed start, else 0 with `child` filled in.
  int Start(const ChildLaunch& launch, SpawnedChild* child) {
    if (stack_ == MAP_FAILED) return ENOMEM;
    std::vector<std::string> args = launch.argv, env = launch.envp;
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    ChildArgs a{launch.exec.c_str(),        argv.data(), envp.data(),
                launch.stderr_path.c_str(), ::getpid(),  0};
    // The parent is suspended until the child has made its exec or ended.
    pid_t pid = ::clone(ChildMain, stack_ + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
    if (pid < 0) return errno;
    if (a.error != 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return a.error;
    }
    int pidfd = proc::PidfdOpen(pid);
    if (pidfd < 0) {
      int e = errno;
      // Not reaped yet, so the id is still this child's (and its new group's).
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return e;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    return 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  char* stack_ = nullptr;
};

}  // namespace

Result<SpawnedChild> SpawnWithParentDeathSignal(ChildLaunch launch, const utils::ContextPtr& ctx,
                                                int* sys_error) {
  *sys_error = 0;
  auto r = std::make_shared<Request>();
  r->launch = std::move(launch);
  uint64_t wake = 0;
  if (ctx) {
    std::weak_ptr<Request> weak = r;
    wake = ctx->OnDone([weak] {
      if (auto req = weak.lock()) {
        std::lock_guard lock(req->mu);
        req->cv.notify_all();
      }
    });
  }
  Spawner::Get().Submit(r);
  std::unique_lock lock(r->mu);
  r->cv.wait(lock, [&] { return r->done || (ctx && ctx->Done()); });
  if (!r->done) {
    r->abandoned = true;
    lock.unlock();
    if (ctx) ctx->RemoveOnDone(wake);
    return ctx->Err();
  }
  lock.unlock();
  if (ctx) ctx->RemoveOnDone(wake);
  if (r->sys_error != 0) {
    *sys_error = r->sys_error;
    return Error::Msg(std::strerror(r->sys_error));
  }
  return r->child;
}

}  // namespace trawlmate::spider_engine::browser

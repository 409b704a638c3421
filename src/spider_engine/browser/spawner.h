// Starts browser processes from one long-lived thread of the process, so that each gets the
// parent-death signal: the kernel sends a child's parent-death signal when the *thread* that
// started it ends, and the threads that ask for browsers (run workers) end while their browsers
// run on. The spawner thread is started on first use and lives as long as the process; it never
// takes a signal. A started child is killed by the kernel once the process ends, however it ends.
//
// Between the fork and the exec the child only makes system calls: the parent-death signal (and
// a check that the parent is still the one that asked, closing the race with its end), a session
// of its own, standard input and output on /dev/null, standard error to the given file, every
// other descriptor closed (the service's sockets and files stay the service's), default
// dispositions for every caught signal and for SIGPIPE, SIGTERM and SIGINT, and an empty signal
// mask.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::browser {

// A started child: its id and a process descriptor of it. Not reaped; the receiver owns both.
struct SpawnedChild {
  pid_t pid = -1;
  int pidfd = -1;
};

struct ChildLaunch {
  std::string exec;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string stderr_path;
  // Held on the spawner thread from just before the start until `on_start` has returned.
  std::mutex* guard = nullptr;
  // Runs on the spawner thread, under `guard`, once the child runs.
  std::function<void(const SpawnedChild&)> on_start;
  // Runs on the spawner thread, in place of handing the child to the caller, when the caller's
  // context ended before the child was reported; it owns the child then.
  std::function<void(const SpawnedChild&)> on_abandon;
};

// Starts `launch` and waits for the child (or for `ctx` to end: then the context's error). A failed
// start is reported with the system's error number in `*sys_error` (0 otherwise) and an error.
Result<SpawnedChild> SpawnWithParentDeathSignal(ChildLaunch launch, const utils::ContextPtr& ctx,
                                                int* sys_error);

}  // namespace trawlmate::spider_engine::browser

// One headless browser process: started in its own session (and process group) with a fresh
// temporary profile, its DevTools endpoint read from the profile, and ended for good: the whole
// group and every helper it spawned in yet another session are killed and reaped, and the
// profile is removed.
// Nothing of a process outlives `Terminate` (or the destructor). Each browser reaps only its own
// main process, held by a process descriptor, and keeps it unreaped until its group is gone, so
// its id never names anybody else's group while it is signalled. Zombies of ended browsers'
// helpers (re-parented to us) are reaped by whichever browser ends next, never a browser's main
// process.
// Nothing of a browser outlives the service either: the main process is started from one
// long-lived thread with the parent-death signal (see spawner.h), and the profile carries an
// owner record from which the next start of the service ends and removes what is left (see
// leftovers.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::browser {

// The executable for a `ChromePath` setting: the program found on the search path under that
// name, else the value itself; for an empty value the first known browser name found on the
// search path, else "google-chrome".
std::string ResolveExecPath(const std::string& chrome_path);

// The program found on PATH for `name` (a name with a slash is checked as it is); empty if none.
std::string LookPath(const std::string& name);

// The folder in which temporary profiles are made: $TMPDIR when set; otherwise /dev/shm when it
// is a memory file system with at least 1 GiB free, because a browser writes some seventy files
// into its profile and removing them from a disk file system costs several times more; otherwise
// /tmp.
std::string ProfileRoot();

// The command-line flags every browser gets (profile, port and start page come on top).
std::vector<std::string> DefaultFlags();
// The same for a browser that many tabs share: without "--no-zygote", so that each renderer is a
// fork of the browser's initialised zygote instead of a fresh start of the program.
std::vector<std::string> SharedFlags();

// Makes the calling process a child subreaper, so that helpers orphaned by an ended browser are
// re-parented to it and reaped by `Terminate` instead of lingering as zombies.
void BecomeChildSubreaper();

// The environment variable that marks every process descended from one browser start.
inline constexpr const char* kProcessMarkEnv = "TRAWLMATE_BROWSER_MARK";

// Ends every browser of the process that is not ended yet (as `Terminate` does, without grace),
// and makes every later start fail with kBrowsersEnded. For a service that stops while runs are
// still in progress: their browsers end even though the runs are not waited for.
void TerminateAllBrowsers();
inline constexpr const char* kBrowsersEnded = "[Browser] the service has ended its browsers";

class ChromeProcess {
 public:
  // Starts `exec` with `flags` plus the profile, "--remote-debugging-port=0" and "about:blank",
  // and waits until the endpoint is reported, the start limit passes or `ctx` ends.
  static Result<std::unique_ptr<ChromeProcess>> Start(const std::string& exec,
                                                      const std::vector<std::string>& flags,
                                                      const utils::ContextPtr& ctx);
  ~ChromeProcess();  // Terminate()

  ChromeProcess(const ChromeProcess&) = delete;
  ChromeProcess& operator=(const ChromeProcess&) = delete;

  const std::string& ws_url() const { return ws_url_; }
  const std::string& profile_dir() const { return profile_dir_; }
  pid_t pid() const { return pid_; }

  // Waits up to `grace` (as given) for the browser to exit by itself, then kills the group and
  // the marked helpers, reaps what is ours and removes the profile. Safe to call more than once.
  void Terminate(utils::clock::Duration grace = {});
  // True once the browser's main process has exited (it stays unreaped until `Terminate`).
  bool Exited() const;

 private:
  ChromeProcess() = default;
  // Kills and reaps what is left of the browser once its main process has exited.
  void EndHelpers() const;

  // Held by the start until the browser runs, and by `Terminate`.
  std::mutex mu_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // the main process, from its start until the destructor
  bool reaped_ = false;
  bool terminated_ = false;
  std::string profile_dir_;
  std::string mark_;
  std::string ws_url_;
};

}  // namespace trawlmate::spider_engine::browser

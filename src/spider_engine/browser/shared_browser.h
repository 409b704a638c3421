// One browser process that the tabs of a run share, each tab in a browser context of its own: a
// context has its own cookies, storage and cache, so nothing passes between tabs, while the
// process, its zygote and its network service are started once. Tabs reach their page over the
// one DevTools connection, each through a flattened session of its own.
//
// A shared browser counts once against the ceiling on browsers. It serves a bounded number of
// contexts (SharedBrowserContexts), after which the launcher starts a fresh one for the next tabs;
// the old one ends once its last tab is closed. Its end (the last holder letting go, the
// launcher's context ending, or `Kill`) ends the process as a tab's own browser ends: the whole
// group killed and reaped, the profile removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spider_engine/browser/browser_slots.h"
#include "spider_engine/browser/cdp_connection.h"
#include "spider_engine/browser/chrome_process.h"
#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::browser {

// What a failed call of a tab says once the shared browser it ran in has ended (crashed, killed,
// stopped answering): every open tab of that browser fails at once with it.
inline constexpr const char* kSharedBrowserEnded = "[BrowserTab] the shared browser ended";

// A tab's place in a shared browser.
struct BrowserContext {
  std::string context_id;
  std::string target_id;
  std::string session_id;
  uint64_t listener = 0;  // fails the session when its page crashes or is detached
};

class SharedBrowser : public std::enable_shared_from_this<SharedBrowser> {
 public:
  // Starts a browser with `slot` taken; the start is bounded by the start limit and by `ctx`.
  static Result<std::shared_ptr<SharedBrowser>> Start(const std::string& exec,
                                                      const std::vector<std::string>& flags,
                                                      const utils::ContextPtr& ctx,
                                                      BrowserSlot slot);
  ~SharedBrowser();  // Kill()

  // A new context with one blank page, attached, with the page, network and inspector domains
  // enabled, within `ctx`.
  Result<BrowserContext> Open(const utils::ContextPtr& ctx);
  // Disposes the context (its page goes with it), waiting up to `grace` for the browser to say
  // so: a live browser that does not answer within it is killed, failing its other tabs too.
  void Close(const BrowserContext& tab, utils::clock::Duration grace);

  // True while the browser runs and its connection is open.
  bool Alive() const;
  // `err`, said as the browser's end (kSharedBrowserEnded first) once it is no longer alive.
  Error ExplainEnd(Error err) const;
  // True while it is alive and may take more contexts.
  bool Usable() const;
  // Ends the process now: every open tab's calls fail with kSharedBrowserEnded. Safe to call
  // more than once.
  void Kill();

  const std::shared_ptr<CdpConnection>& conn() const { return conn_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  SharedBrowser(const SharedBrowser&) = delete;
  SharedBrowser& operator=(const SharedBrowser&) = delete;

 private:
  SharedBrowser() = default;

  mutable std::mutex mu_;
  BrowserSlot slot_;  // given back once the browser has ended
  std::unique_ptr<ChromeProcess> proc_;
  std::shared_ptr<CdpConnection> conn_;
  int64_t opened_ = 0;  // contexts made, for the bound on contexts
  bool ended_ = false;
};

}  // namespace trawlmate::spider_engine::browser

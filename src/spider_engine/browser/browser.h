// The browser launcher (`Browser`, one per run) and its tabs (`BrowserTab`, one per unit of work).
// A tab is made when it runs its first page actions and ended with the tab (or with the launcher,
// whichever ends first). In the per-tab mode every tab is its own headless browser process with a
// fresh temporary profile; in the shared mode it is a browser context of its own (own cookies,
// storage and cache) in the launcher's one shared browser (see shared_browser.h). Browser
// processes count against the process-wide ceiling (see browser_slots.h): a tab that needs a new
// one and finds the ceiling reached waits for a browser to end, until the launcher ends, and its
// time-out then counts from the end of that wait. A page action (`Action`) is one step run
// against a tab; lists of them run in order with `ChromeRun`, under the tab's deadline context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global_var/settings.h"
#include "spider_engine/browser/cdp_connection.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::browser {

class BrowserTab;
class ChromeProcess;
class SharedBrowser;
using global_var::BrowserMode;

// One step run against a tab: fine, or the error that ends the list.
using Action = std::function<Error(BrowserTab&)>;
using Actions = std::vector<Action>;

// A started browser of one tab: the process, its connection and the page session.
struct TabSession;

// What every call of a tab fails with, at once, once its page is gone: the page's renderer
// crashed or was killed, or the page target was closed.
inline constexpr const char* kPageCrashed = "[BrowserTab] the page crashed";
inline constexpr const char* kPageDetached = "[BrowserTab] the page was detached";

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // The launcher under `parent`: ending `parent` ends it and every browser started from it. The
  // executable comes from the ChromePath setting, read now; the mode from the BrowserMode setting
  // unless given, with that mode's flags. Starts no process.
  static std::shared_ptr<Browser> NewBrowser(const utils::ContextPtr& parent,
                                             std::optional<BrowserMode> mode = std::nullopt);
  // The same with a given executable setting (resolved like ChromePath), flag set and mode.
  static std::shared_ptr<Browser> NewBrowserWith(const utils::ContextPtr& parent,
                                                 const std::string& chrome_path,
                                                 std::vector<std::string> flags,
                                                 BrowserMode mode = BrowserMode::kPerTab);

  // A new unstarted tab whose deadline is now plus `timeout`.
  std::unique_ptr<BrowserTab> NewTabWithTimeout(utils::clock::Duration timeout);
  // Ends the launcher: every browser started from it ends before this returns.
  void ContextCancel();
  // Lets go of the shared browser kept for the next tabs: it ends with the last tab open in it,
  // and a later tab starts a new one. Nothing in the per-tab mode.
  void ReleaseShared();

  const std::string& exec_path() const { return exec_; }
  const std::vector<std::string>& flags() const { return flags_; }
  const utils::ContextPtr& allocCtx() const { return allocCtx_; }
  BrowserMode mode() const { return mode_; }

 private:
  friend class BrowserTab;
  Browser() = default;
  // The shared browser new tabs open in: the current one while it may take more contexts, else
  // a new one (waiting for a slot under the ceiling until the launcher ends). `waited` tells
  // whether the tab had to wait for a slot.
  Result<std::shared_ptr<SharedBrowser>> CurrentShared(bool* waited);

  utils::ContextPtr allocCtx_;
  std::string exec_;
  std::vector<std::string> flags_;
  BrowserMode mode_ = BrowserMode::kPerTab;
  std::mutex shared_mu_;  // held while a shared browser is chosen or started
  std::shared_ptr<SharedBrowser> shared_;
};

class BrowserTab {
 public:
  using EventListener = std::function<void(std::string_view method, const Value& params)>;

  ~BrowserTab();  // ContextCancel()
  BrowserTab(const BrowserTab&) = delete;
  BrowserTab& operator=(const BrowserTab&) = delete;

  // Runs the actions in order under the deadline context, stopping at the first error. Starts the
  // browser first if this context has none yet; a start failure is the result. An exception
  // escaping an action becomes "[ChromeRun] recovered from panic: <what>\n<stack>" (an abort).
  Error ChromeRun(const Actions& actions);
  // When the deadline context has ended, or the page is gone (see PageErr): a new browser
  // context and a new deadline of now plus the same time-out. A live tab is left alone.
  void TimeoutCheckAndRefresh();
  // Tears the tab down: a graceful close while the deadline context is live, bounded by the
  // close grace (a failure is logged), then the browser's process group is killed and the
  // deadline context and the browser context end. Safe to call twice.
  void ContextCancel();

  const utils::ContextPtr& BrowserTabCtx() const { return BrowserTabCtx_; }
  // The launcher's context, which a refreshed deadline context is made under: waits between runs
  // of the tab (retry pauses) end with it.
  const utils::ContextPtr& LauncherCtx() const { return launcherCtx_; }
  utils::clock::Duration timeout() const { return timeout_; }
  // True once a browser runs for the current context.
  bool Started() const;
  // The browser's main process id (-1 before the start); in the shared mode the shared browser's.
  int BrowserPid() const;
  // The page's main frame id (the page target's id).
  std::string MainFrameId() const;

  // Protocol access for page operations (valid inside ChromeRun): a command on the page session
  // under the deadline context, and listeners for the page session's events. Listeners run on
  // the thread that reads the connection at the time and must not wait there for a reply; state
  // they keep is waited for through WaitEvents, which lets the events in.
  Result<Value> Call(std::string_view method, Value params = nullptr);
  CdpConnection::PendingPtr Send(std::string_view method, Value params = nullptr);
  Result<Value> Await(const CdpConnection::PendingPtr& pending);
  Result<Value> Await(const CdpConnection::PendingPtr& pending, const utils::ContextPtr& ctx);
  uint64_t AddEventListener(std::vector<std::string> methods, EventListener listener);
  void RemoveEventListener(uint64_t id);
  // The listeners on the browser's connection now (the tab's own included).
  size_t EventListenerCount() const;
  // Lets the page's events in until one arrives, `until` passes (a second at most), the
  // deadline context ends or the page is gone. Fails, at once, when the page is gone (PageErr)
  // or the deadline context has ended; the caller looks at what it waits for first.
  Error WaitEvents(utils::clock::SteadyTime until);
  // Fine while the page can answer; once it can't any more, what its calls fail with:
  // kPageCrashed, kPageDetached, or the end of the browser's connection.
  Error PageErr() const;

 private:
  friend class Browser;
  BrowserTab() = default;
  Error EnsureStarted();

  std::shared_ptr<Browser> browser_;
  utils::ContextPtr launcherCtx_;
  utils::ContextPtr chromeCtx_;
  utils::ContextPtr BrowserTabCtx_;
  utils::clock::Duration timeout_{};
  utils::clock::SteadyTime made_{};  // for the tab's lifetime, observed at its tear-down
  std::shared_ptr<TabSession> session_;
};

}  // namespace trawlmate::spider_engine::browser

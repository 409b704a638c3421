#include "spider_engine/browser/browser.h"

#include <algorithm>
#include <thread>

#include "client/log.h"
#include "client/metrics.h"
#include "global_var/settings.h"
#include "spider_engine/browser/browser_slots.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/shared_browser.h"
#include "utils/clock/waits.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::browser {

namespace clock = utils::clock;
using utils::Context;
using utils::ContextPtr;
using namespace std::chrono_literals;

struct TabSession {
  std::mutex mu;
  // The per-tab mode: the tab's own browser and its slot, given back once it has ended.
  BrowserSlot slot;
  std::unique_ptr<ChromeProcess> proc;
  // The shared mode: the browser the tab's context is in.
  std::shared_ptr<SharedBrowser> shared;
  BrowserContext place;
  std::shared_ptr<CdpConnection> conn;
  std::string session_id;
  std::string target_id;
  bool ended = false;

  // Ends the tab's browser for good: waits up to `grace` for it to exit by itself, then kills
  // and reaps everything of it and removes its profile. A tab in a shared browser disposes its
  // context instead, waiting up to `grace` for the browser's answer.
  void End(clock::Duration grace) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    if (shared) {
      shared->Close(place, grace);
      shared.reset();  // the last tab of a browser that takes no more contexts ends it
      return;
    }
    if (proc) proc->Terminate(grace);
    if (conn) conn->Close();
    slot.Release();
  }

  // A failure of a tab whose shared browser has ended says so.
  Error Explain(Error err) const { return shared ? shared->ExplainEnd(std::move(err)) : err; }

  Error PageErr() const { return Explain(conn->SessionErr(session_id)); }
};

namespace {

Result<std::shared_ptr<TabSession>> StartSession(const Browser& b, const ContextPtr& ctx,
                                                 BrowserSlot slot) {
  auto s = std::make_shared<TabSession>();
  s->slot = std::move(slot);
  auto proc = ChromeProcess::Start(b.exec_path(), b.flags(), ctx);
  if (proc.err) return proc.err;
  s->proc = std::move(proc.value);
  // The endpoint, the first page and the session must all come within the start limit.
  auto limit = Context::WithTimeout(ctx, clock::Scaled(clock::waits::kBrowserStartLimit));
  auto fail = [&](Error err) -> Result<std::shared_ptr<TabSession>> {
    s->End({});
    if (ctx->Done()) return ctx->Err();
    return err;
  };
  auto conn = CdpConnection::Dial(s->proc->ws_url(), limit);
  if (conn.err) return fail(conn.err);
  s->conn = conn.value;
  // A waiting command notices at once when the start is given up.
  std::weak_ptr<CdpConnection> weak = s->conn;
  limit->OnDone([weak] {
    if (auto c = weak.lock()) c->Interrupt();
  });
  std::string target_id;
  for (;;) {
    auto targets = s->conn->Call(limit, "Target.getTargets", Value::object());
    if (targets.err) return fail(Error::Fmt("[Browser] Target.getTargets error:[{}]", targets.err));
    for (const auto& t : targets.value.value("targetInfos", Value::array())) {
      if (t.value("type", "") == "page") {
        target_id = t.value("targetId", "");
        break;
      }
    }
    if (!target_id.empty()) break;
    if (Error err = clock::Sleep(limit, clock::waits::kPageTargetPoll)) {
      return fail(Error::Fmt("[Browser] no page target:[{}]", err));
    }
  }
  auto attached = s->conn->Call(limit, "Target.attachToTarget",
                                Value{{"targetId", target_id}, {"flatten", true}});
  if (attached.err) {
    return fail(Error::Fmt("[Browser] Target.attachToTarget error:[{}]", attached.err));
  }
  s->session_id = attached.value.value("sessionId", "");
  s->target_id = target_id;
  // The browser never answers what waits on a page whose renderer is gone or whose target was
  // closed: those calls fail when it says so, instead of at the tab's deadline.
  s->conn->AddListener({"Inspector.targetCrashed", "Target.detachedFromTarget"},
                       [weak, sid = s->session_id](const CdpEvent& ev) {
                         const bool crashed = ev.method == "Inspector.targetCrashed";
                         if (crashed ? ev.session_id != sid
                                     : ev.params.value("sessionId", "") != sid) {
                           return;
                         }
                         if (auto c = weak.lock()) {
                           c->FailSession(sid, Error::Msg(crashed ? kPageCrashed : kPageDetached));
                         }
                       });
  auto page = s->conn->Send("Page.enable", Value::object(), s->session_id);
  auto network = s->conn->Send("Network.enable", Value::object(), s->session_id);
  // Also reports a crash that came before it.
  auto inspector = s->conn->Send("Inspector.enable", Value::object(), s->session_id);
  if (auto r = s->conn->Await(limit, page); r.err) return fail(r.err);
  if (auto r = s->conn->Await(limit, network); r.err) return fail(r.err);
  if (auto r = s->conn->Await(limit, inspector); r.err) return fail(r.err);
  return s;
}

// A tab's session in a context of its own in the shared browser `b`.
Result<std::shared_ptr<TabSession>> OpenSession(const std::shared_ptr<SharedBrowser>& b,
                                                const ContextPtr& ctx) {
  auto place = b->Open(ctx);
  if (place.err) return place.err;
  auto s = std::make_shared<TabSession>();
  s->shared = b;
  s->conn = b->conn();
  s->place = place.value;
  s->session_id = place.value.session_id;
  s->target_id = place.value.target_id;
  return s;
}

}  // namespace

std::shared_ptr<Browser> Browser::NewBrowser(const ContextPtr& parent,
                                             std::optional<BrowserMode> mode) {
  const BrowserMode m = mode.value_or(global_var::DefaultBrowserMode());
  return NewBrowserWith(parent, global_var::ChromePath(),
                        m == BrowserMode::kShared ? SharedFlags() : DefaultFlags(), m);
}

std::shared_ptr<Browser> Browser::NewBrowserWith(const ContextPtr& parent,
                                                 const std::string& chrome_path,
                                                 std::vector<std::string> flags,
                                                 BrowserMode mode) {
  std::shared_ptr<Browser> b(new Browser());
  b->allocCtx_ = Context::WithCancel(parent ? parent : Context::Background());
  b->exec_ = ResolveExecPath(chrome_path);
  b->flags_ = std::move(flags);
  b->mode_ = mode;
  return b;
}

Result<std::shared_ptr<SharedBrowser>> Browser::CurrentShared(bool* waited) {
  std::lock_guard lock(shared_mu_);
  if (shared_ && shared_->Usable()) return shared_;
  // A browser that ended (crashed, killed) is reaped now; one that served its share of contexts
  // ends with its last tab.
  if (shared_ && !shared_->Alive()) shared_->Kill();
  shared_.reset();
  BrowserSlot slot;
  if (Error err = TakeBrowserSlot(allocCtx_, &slot, waited)) return err;
  auto started = SharedBrowser::Start(exec_, flags_, allocCtx_, std::move(slot));
  if (started.err) return started.err;
  std::weak_ptr<SharedBrowser> weak = started.value;
  allocCtx_->OnDone([weak] {
    if (auto b = weak.lock()) b->Kill();
  });
  shared_ = started.value;
  return shared_;
}

std::unique_ptr<BrowserTab> Browser::NewTabWithTimeout(clock::Duration timeout) {
  std::unique_ptr<BrowserTab> tab(new BrowserTab());
  tab->browser_ = shared_from_this();
  tab->timeout_ = timeout;
  tab->made_ = clock::SteadyNow();
  tab->launcherCtx_ = allocCtx_;
  tab->chromeCtx_ = Context::WithCancel(allocCtx_);
  tab->BrowserTabCtx_ = Context::WithTimeout(tab->chromeCtx_, timeout);
  return tab;
}

void Browser::ContextCancel() { allocCtx_->Cancel(); }

void Browser::ReleaseShared() {
  // A tab waiting here for a browser slot holds the lock; that tab wants the browser anyway, and
  // the run asks again when it gives its tab back.
  std::unique_lock lock(shared_mu_, std::try_to_lock);
  if (lock.owns_lock()) shared_.reset();
}

BrowserTab::~BrowserTab() { ContextCancel(); }

bool BrowserTab::Started() const { return session_ != nullptr; }

int BrowserTab::BrowserPid() const {
  if (!session_) return -1;
  if (session_->shared) return session_->shared->pid();
  return session_->proc ? session_->proc->pid() : -1;
}

std::string BrowserTab::MainFrameId() const { return session_ ? session_->target_id : ""; }

Error BrowserTab::EnsureStarted() {
  if (session_) return Error();
  if (!browser_) return Error::Of(ErrorKind::kCancelled, utils::kContextCanceled);
  if (Error err = BrowserTabCtx_->Err()) return err;
  // Under the ceiling on browsers; the wait for a free one ends with the run (the launcher).
  if (browser_->mode() == BrowserMode::kShared) {
    bool waited = false;
    auto shared = browser_->CurrentShared(&waited);
    if (shared.err) return shared.err;
    if (waited) BrowserTabCtx_ = Context::WithTimeout(chromeCtx_, timeout_);
    auto opened = OpenSession(shared.value, BrowserTabCtx_);
    if (opened.err) return opened.err;
    session_ = opened.value;
  } else {
    BrowserSlot slot;
    bool waited = false;
    if (Error err = TakeBrowserSlot(launcherCtx_, &slot, &waited)) return err;
    // The tab's time is for its browser: after a wait for one it counts from now.
    if (waited) BrowserTabCtx_ = Context::WithTimeout(chromeCtx_, timeout_);
    auto started = StartSession(*browser_, BrowserTabCtx_, std::move(slot));
    if (started.err) return started.err;
    session_ = started.value;
  }
  // The browser lives as long as the browser context (or the launcher above it).
  std::weak_ptr<TabSession> weak = session_;
  chromeCtx_->OnDone([weak] {
    if (auto s = weak.lock()) s->End({});
  });
  // A waiting command notices the end of the deadline at once.
  std::weak_ptr<CdpConnection> conn = session_->conn;
  BrowserTabCtx_->OnDone([conn] {
    if (auto c = conn.lock()) c->Interrupt();
  });
  return Error();
}

Error BrowserTab::ChromeRun(const Actions& actions) {
  try {
    if (!BrowserTabCtx_) return Error::Of(ErrorKind::kCancelled, utils::kContextCanceled);
    if (Error err = BrowserTabCtx_->Err()) return err;
    if (Error err = EnsureStarted()) return err;
    for (const auto& action : actions) {
      if (!action) continue;
      if (Error err = BrowserTabCtx_->Err()) return err;
      if (Error err = action(*this)) return err;
    }
    return Error();
  } catch (...) {
    return Error::Of(ErrorKind::kAbort,
                     "[ChromeRun] recovered from panic: " + utils::DescribeCurrentException());
  }
}

void BrowserTab::TimeoutCheckAndRefresh() {
  if (!browser_ || (!BrowserTabCtx_->Done() && !PageErr())) return;
  // A context of a shared browser is disposed with the browser's answer awaited: a browser that
  // stopped answering is ended here, not left to the other tabs' deadlines.
  if (session_ && session_->shared) session_->End(clock::Scaled(clock::waits::kBrowserCloseGrace));
  // The old browser can no longer be reached through this tab; it ends now rather than with
  // the launcher, so a long run does not pile up idle browsers.
  chromeCtx_->Cancel();
  session_.reset();
  chromeCtx_ = Context::WithCancel(browser_->allocCtx());
  BrowserTabCtx_ = Context::WithTimeout(chromeCtx_, timeout_);
}

void BrowserTab::ContextCancel() {
  if (!browser_) return;
  if (session_ && session_->shared) {
    session_->End(clock::Scaled(clock::waits::kBrowserCloseGrace));
  } else if (session_ && !BrowserTabCtx_->Done()) {
    // The graceful close (the answer and the exit) has a short limit of its own: a browser that
    // is stuck is killed then, rather than holding the tear-down until the tab's deadline.
    const auto until = clock::SteadyNow() + clock::Scaled(clock::waits::kBrowserCloseGrace);
    auto r = session_->conn->Call(Context::WithDeadline(BrowserTabCtx_, until), "Browser.close",
                                  Value::object());
    // The browser may drop the connection before it answers; that is the close we asked for.
    if (r.err && !session_->conn->Closed()) {
      client::Default().Error(
          fmt::format("[BrowserTab.ContextCancel] Browser.close error:[{}]", r.err));
    }
    session_->End(std::max<clock::Duration>(until - clock::SteadyNow(), clock::Duration::zero()));
  }
  BrowserTabCtx_->Cancel();
  chromeCtx_->Cancel();
  if (session_) session_->End({});
  session_.reset();
  BrowserTabCtx_.reset();
  chromeCtx_.reset();
  browser_.reset();
  client::metrics::Global().TabLifetime().Observe(
      client::metrics::Seconds(clock::SteadyNow() - made_));
}

Result<Value> BrowserTab::Call(std::string_view method, Value params) {
  return Await(Send(method, std::move(params)));
}

CdpConnection::PendingPtr BrowserTab::Send(std::string_view method, Value params) {
  if (!session_) {
    return std::make_shared<CdpConnection::Pending>();
  }
  return session_->conn->Send(method, std::move(params), session_->session_id);
}

Result<Value> BrowserTab::Await(const CdpConnection::PendingPtr& pending) {
  return Await(pending, BrowserTabCtx_);
}

Result<Value> BrowserTab::Await(const CdpConnection::PendingPtr& pending,
                                const utils::ContextPtr& ctx) {
  if (!session_) return Error::Msg("[BrowserTab] the browser is not started");
  auto r = session_->conn->Await(ctx, pending);
  if (r.err) return session_->Explain(std::move(r.err));
  return r;
}

uint64_t BrowserTab::AddEventListener(std::vector<std::string> methods, EventListener listener) {
  if (!session_) return 0;
  std::string sid = session_->session_id;
  auto deliver = [sid, fn = std::move(listener)](const CdpEvent& ev) {
    if (ev.session_id == sid || ev.session_id.empty()) fn(ev.method, ev.params);
  };
  return session_->conn->AddListener(std::move(methods), std::move(deliver));
}

void BrowserTab::RemoveEventListener(uint64_t id) {
  if (session_ && id != 0) session_->conn->RemoveListener(id);
}

size_t BrowserTab::EventListenerCount() const {
  return session_ ? session_->conn->ListenerCount() : 0;
}

Error BrowserTab::WaitEvents(clock::SteadyTime until) {
  if (!BrowserTabCtx_) return Error::Of(ErrorKind::kCancelled, utils::kContextCanceled);
  if (session_) {
    if (Error gone = session_->PageErr()) return gone;
    session_->conn->WaitEvents(BrowserTabCtx_, until);
    if (Error gone = session_->PageErr()) return gone;
  } else {
    (void)clock::SleepUntil(BrowserTabCtx_, std::min(until, clock::SteadyNow() + 100ms));
  }
  return BrowserTabCtx_->Err();
}

Error BrowserTab::PageErr() const { return session_ ? session_->PageErr() : Error(); }

}  // namespace trawlmate::spider_engine::browser

/*
 * Runs one browser process behind one DevTools connection and hands out separate browser contexts
 * in it, each with one tab. Start launches the process and connects; Open creates context, target
 * and session in turn, and Close disposes of the context. Tabs share the connection and are told
 * apart by session id, so a crashed page fails its own session only. The mutex guards the end flag
 * and the count of opened contexts. Kill gives up process, connection and slot together, and only
 * its first call has an effect.
 */
#include "spider_engine/browser/shared_browser.h"

#include <fmt/format.h>

#include "client/log.h"
#include "client/metrics.h"
#include "global_var/settings.h"
#include "spider_engine/browser/browser.h"
#include "utils/clock/waits.h"

namespace trawlmate::spider_engine::browser {

namespace clock = utils::clock;
using utils::Context;
using utils::ContextPtr;

Result<std::shared_ptr<SharedBrowser>> SharedBrowser::Start(const std::string& exec,
                                                             const std::vector<std::string>& flags,
                                                             const ContextPtr& ctx,
                                                             BrowserSlot slot) {
  std::shared_ptr<SharedBrowser> b(new SharedBrowser());
  // The slot is taken over first, so each early return below releases it through the destructor.
  b->slot_ = std::move(slot);
  // One limit covers both launch and dial, and the caller's context can end it sooner.
  auto limit = Context::WithTimeout(ctx, clock::Scaled(clock::waits::kBrowserStartLimit));
  auto proc = ChromeProcess::Start(exec, flags, limit);
  if (proc.err) return proc.err;
  b->proc_ = std::move(proc.value);
  auto conn = CdpConnection::Dial(b->proc_->ws_url(), limit);
  if (conn.err) {
    b->Kill();
    // When the caller's own context has ended, its error is the real cause and replaces the dial
    // error.
    if (ctx->Done()) return ctx->Err();
    return conn.err;
  }
  b->conn_ = conn.value;
  return b;
}

SharedBrowser::~SharedBrowser() { Kill(); }

bool SharedBrowser::Alive() const {
  std::lock_guard lock(mu_);
  return !ended_ && !conn_->Closed() && !proc_->Exited();
}

// The kind is kept and only the message gains the prefix, so callers can still branch on the kind.
// Errors from a browser that is still alive pass unchanged.
Error SharedBrowser::ExplainEnd(Error err) const {
  if (!err || Alive()) return err;
  return Error::Of(err.kind(), fmt::format("{}: {}", kSharedBrowserEnded, err.message()));
}

bool SharedBrowser::Usable() const {
  {
    // The lock is let go before Alive, which takes it again.
    std::lock_guard lock(mu_);
    // Close doesn't lower this count, so it limits contexts over the browser's life, not those
    // open at once: with a limit of 50, the browser stops being usable after the 50th Open even if
    // all are closed.
    if (opened_ >= global_var::SharedBrowserContexts) return false;
  }
  return Alive();
}

void SharedBrowser::Kill() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  // Either pointer is null when Start failed before setting it. The lock is held throughout, so a
  // second caller returns only after the first has finished.
  if (proc_) proc_->Terminate();
  if (conn_) conn_->Close();
  slot_.Release();
}

Result<BrowserContext> SharedBrowser::Open(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return Error::Of(ErrorKind::kConnectionClosed, kSharedBrowserEnded);
    // Counted before any command is sent, so failed attempts use up the browser's limit too.
    ++opened_;
  }
  // A waiting command notices at once when the tab's deadline passes.
  std::weak_ptr<CdpConnection> weak = conn_;
  // The callback can outlive this browser, so it holds the connection weakly and does nothing once
  // that is gone.
  ctx->OnDone([weak] {
    if (auto c = weak.lock()) c->Interrupt();
  });
  BrowserContext tab;
  auto made = conn_->Call(ctx, "Target.createBrowserContext", Value::object());
  if (made.err) {
    return ExplainEnd(Error::Fmt("[Browser] Target.createBrowserContext error:[{}]", made.err));
  }
  tab.context_id = made.value.value("browserContextId", "");
  client::metrics::Global().BrowserContextsOpen().Increment();
  // From here the context exists and is counted in the gauge, so each failure goes through Close,
  // which undoes both. The empty grace means it doesn't wait for the answer, and an ended tab
  // context takes precedence over the command's error.
  auto fail = [&](Error err) -> Result<BrowserContext> {
    Close(tab, {});
    if (ctx->Done()) return ctx->Err();
    return ExplainEnd(std::move(err));
  };
  auto target = conn_->Call(ctx, "Target.createTarget",
                            Value{{"url", "about:blank"}, {"browserContextId", tab.context_id}});
  if (target.err) return fail(Error::Fmt("[Browser] Target.createTarget error:[{}]", target.err));
  tab.target_id = target.value.value("targetId", "");
  // A flat session shares this connection, its messages marked with the session id.
  auto attached = conn_->Call(ctx, "Target.attachToTarget",
                              Value{{"targetId", tab.target_id}, {"flatten", true}});
  if (attached.err) {
    return fail(Error::Fmt("[Browser] Target.attachToTarget error:[{}]", attached.err));
  }
  tab.session_id = attached.value.value("sessionId", "");
  // The browser never answers what waits on a page whose renderer is gone or whose target was
  // closed: those calls fail when it says so, instead of at the tab's deadline. The other tabs'
  // pages are not this one's business.
  tab.listener = conn_->AddListener(
      {"Inspector.targetCrashed", "Target.detachedFromTarget"},
      [weak, sid = tab.session_id](const CdpEvent& ev) {
        const bool crashed = ev.method == "Inspector.targetCrashed";
        // The two events carry the id in different places: a crash arrives on the page's own
        // session, a detachment names the session in its parameters.
        if (crashed ? ev.session_id != sid : ev.params.value("sessionId", "") != sid) return;
        if (auto c = weak.lock()) {
          c->FailSession(sid, Error::Msg(crashed ? kPageCrashed : kPageDetached));
        }
      });
  // All three are sent before the first is awaited, which costs about one round trip instead of
  // three.
  auto page = conn_->Send("Page.enable", Value::object(), tab.session_id);
  auto network = conn_->Send("Network.enable", Value::object(), tab.session_id);
  // Also reports a crash that came before it.
  auto inspector = conn_->Send("Inspector.enable", Value::object(), tab.session_id);
  for (const auto& pending : {page, network, inspector}) {
    if (auto r = conn_->Await(ctx, pending); r.err) return fail(r.err);
  }
  return tab;
}

void SharedBrowser::Close(const BrowserContext& tab, clock::Duration grace) {
  // No id means that no context was made or counted. The tab isn't changed here, so call this once
  // per opened tab, or the gauge drops twice.
  if (tab.context_id.empty()) return;
  // The listener goes before the disposal, whose own detachment would otherwise be reported as a
  // page failure. Zero means that Open failed before adding one.
  if (tab.listener != 0) conn_->RemoveListener(tab.listener);
  Value params{{"browserContextId", tab.context_id}};
  if (grace <= clock::Duration::zero()) {
    (void)conn_->Send("Target.disposeBrowserContext", std::move(params));
  } else {
    // The disposal is also the probe of a browser whose tab ran out of time: one that no longer
    // answers is ended rather than left to hold the run's other tabs.
    auto within = Context::WithTimeout(Context::Background(), grace);
    // The tab's own context may already have ended, so the wait runs on a fresh one bounded by the
    // grace alone.
    auto r = conn_->Call(within, "Target.disposeBrowserContext", std::move(params));
    // Only silence ends the browser: an error that arrives within the grace, or a connection
    // already closed, doesn't lead to Kill.
    if (r.err && within->Done() && !conn_->Closed()) {
      client::Default().Error(fmt::format("[SharedBrowser] the browser did not answer within {}: ended",
                                          clock::FormatDuration(grace)));
      Kill();
    }
  }
  // The session id is empty when attaching failed, and then there is nothing to forget.
  if (!tab.session_id.empty()) conn_->ForgetSession(tab.session_id);
  client::metrics::Global().BrowserContextsOpen().Decrement();
}

}  // namespace trawlmate::spider_engine::browser

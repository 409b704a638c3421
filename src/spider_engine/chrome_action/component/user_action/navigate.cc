#include <atomic>
#include <cctype>

#include "client/metrics.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "utils/clock/waits.h"
#include "utils/pool/worker_pool.h"
#include "global_var/settings.h"
#include "utils/politeness/host_gate.h"
#include "utils/politeness/http_get.h"
#include "utils/politeness/retry_after.h"
#include "utils/politeness/robots_cache.h"
#include "utils/strings/strings.h"
#include "utils/url/url.h"

namespace trawlmate::spider_engine::chrome_action::component::user_action {

namespace clock = utils::clock;
using model::param::HostPolicy;

void StatusCodeChan::PutAndClose(int64_t status) {
  std::lock_guard lock(mu);
  if (inc == 0) {
    ch = status;
    inc = 1;
  }
}

void StatusCodeChan::Close() {
  std::lock_guard lock(mu);
  inc = 1;
}

std::optional<int64_t> StatusCodeChan::WaitUntil(browser::BrowserTab& tab, clock::SteadyTime until) {
  bool ended = false;  // the page gone or the deadline passed
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (inc != 0) return ch;
    }
    if (ended || clock::SteadyNow() >= until || tab.BrowserTabCtx()->Done()) return std::nullopt;
    ended = static_cast<bool>(tab.WaitEvents(until));
  }
}

namespace {

// The address the browser reports for the request of a navigation to `url`: the form its parser
// makes, without the fragment, which never goes on the wire.
std::string RequestedAddress(const std::string& url) {
  std::string form = utils::url::BrowserForm(url);
  if (auto hash = form.find('#'); hash != std::string::npos) form.resize(hash);
  return form;
}

// A page that loaded: status 200, or 304 Not Modified, the answer to the browser's revalidation
// of the page it holds, whose own stored status is 200.
bool Loaded(int64_t status) { return status == 200 || status == 304; }

// An address the browser can open: a scheme, then what its parser accepts. A relative
// reference is what a definition's "$biz_id" address becomes with a biz id that is no address
// (or none); the browser refuses it at once ("Cannot navigate to invalid URL").
bool Navigable(const std::string& url) {
  const std::string text = utils::url::BrowserForm(url);
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return !utils::url::CheckReference(url);
}

// Every page load of the process goes through one gate, so that all runs share a host's limits.
utils::politeness::HostGate& PageLoads() {
  static auto* gate = [] {
    auto* g = new utils::politeness::HostGate();
    client::metrics::Global().OnScrape([g] {
      client::metrics::Global().HostsInBackOff().Set(static_cast<double>(g->InBackOff()));
    });
    return g;
  }();
  return *gate;
}

// The product token our robots.txt groups are found by: the first word of our user agent
// ("MyCrawler" of "MyCrawler/2.0 (+https://...)"), "Trawlmate" without one.
std::string ProductToken() {
  std::string_view agent = global_var::UserAgent;
  std::string_view token = agent.substr(0, agent.find_first_of("/ "));
  return token.empty() ? std::string("Trawlmate") : std::string(token);
}

utils::politeness::RobotsCache& Robots() {
  static auto* cache = new utils::politeness::RobotsCache(
      [](const utils::ContextPtr& ctx, const std::string& url) {
        utils::politeness::GetOptions options;
        options.userAgent = global_var::UserAgent.empty() ? "Trawlmate" : global_var::UserAgent;
        options.maxBytes = utils::robots::kMaxBytes;
        options.limit = clock::waits::kRobotsFetchLimit;
        return utils::politeness::HttpGet(ctx, url, options);
      },
      ProductToken());
  return *cache;
}

std::mutex g_publishMu;
std::function<void(const std::string&, clock::Duration)> g_publish;

// An answer that asks us to slow down.
bool SlowDownStatus(int64_t status) { return status == 429 || status == 503; }

Error Navigate(browser::BrowserTab& tab, const std::string& url, const HostPolicy& policy) {
  if (!Navigable(url)) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("navigate_error:[invalid url], url:[{}]", url));
  }
  const std::string address = utils::url::BrowserForm(url);
  auto delay = policy.delay;
  if (policy.obeyRobots) {
    auto verdict = Robots().Check(tab.BrowserTabCtx(), address);
    if (verdict.err) {
      return verdict.err.Rewrap(fmt::format("navigate_error:[{}], url:[{}]", "context_closed", url));
    }
    if (!verdict.value.allowed) {
      client::metrics::Global().RobotsDisallowed().Increment();
      return Error::Of(ErrorKind::kDisallowed,
                       fmt::format("navigate_error:[disallowed by robots.txt], url:[{}]", url));
    }
    // The site's Crawl-delay raises ours, up to the longest we let a site hold us.
    if (auto d = verdict.value.crawlDelay) {
      delay = std::max(delay, std::min<clock::Duration>(*d, global_var::MaxBackOff));
    }
  }
  // The page load waits for its host's turn; what the page then loads itself does not.
  const std::string host = utils::politeness::HostOf(address);
  auto pass = PageLoads().Enter(tab.BrowserTabCtx(), host,
                                {.concurrency = policy.concurrency, .delay = delay});
  if (pass.err) {
    return pass.err.Rewrap(fmt::format("navigate_error:[{}], url:[{}]", "context_closed", url));
  }
  auto slot = std::make_shared<StatusCodeChan>();
  // The request id of the navigation request, matched byte for byte on the requested address
  // (without its fragment, as the browser reports it); a later request for the same address (a
  // reload) replaces it.
  struct Match {
    std::mutex mu;
    std::string request_id;
    std::string retry_after;  // the answer's Retry-After header
  };
  auto match = std::make_shared<Match>();
  // The browser reports the request under the address its parser made of the URL: non-ASCII
  // text and spaces escaped, as typed addresses are.
  std::string requested = RequestedAddress(url);
  auto on_event = [slot, match, requested](std::string_view method, const Value& p) {
    if (method == "Network.requestWillBeSent") {
      const Value& req = p.value("request", Value::object());
      if (req.value("url", "") == requested) {
        std::lock_guard lock(match->mu);
        match->request_id = p.value("requestId", "");
      }
    } else if (method == "Network.responseReceived") {
      std::string id = p.value("requestId", "");
      {
        std::lock_guard lock(match->mu);
        if (match->request_id.empty() || id != match->request_id) return;
      }
      int64_t status = 0;
      if (auto r = p.find("response"); r != p.end() && r->is_object()) {
        status = r->value("status", int64_t{0});
        if (SlowDownStatus(status)) {
          if (auto h = r->find("headers"); h != r->end() && h->is_object()) {
            for (const auto& [name, value] : h->items()) {
              if (utils::strings::EqualFold(name, "Retry-After") && value.is_string()) {
                std::lock_guard lock(match->mu);
                match->retry_after = value.get<std::string>();
              }
            }
          }
        }
      }
      slot->PutAndClose(status);
    }
  };
  uint64_t listener =
      tab.AddEventListener({"Network.requestWillBeSent", "Network.responseReceived"}, on_event);
  struct Unlisten {
    browser::BrowserTab& tab;
    uint64_t id;
    ~Unlisten() { tab.RemoveEventListener(id); }
  } unlisten{tab, listener};

  const auto& ctx = tab.BrowserTabCtx();
  const auto period = clock::Scaled(clock::waits::kNavigateReloadPeriod);
  const auto limit_len = clock::Scaled(clock::waits::kNavigateLimit);
  // The browser answers Page.navigate only once the server has answered: until then the tab
  // still holds its previous document, and a reload would reload that one and abandon the
  // navigation. So a slow server is waited for, up to the step's limit. A page whose load event
  // does not come within one reload period after the answer is left to the status wait below.
  const auto limit = clock::SteadyNow() + limit_len;
  bool same_document = false;
  Error err = browser::NavigateAndWait(tab, url, limit, &same_document, period);
  if (err && !err.Is(ErrorKind::kLoadTimeout)) return err;
  if (!err && same_document) {
    // Only the fragment changed: no request went out, so the open document's own status counts.
    // A document whose status the browser does not know falls through to the wait and reloads.
    auto status = browser::DocumentStatus(tab);
    if (status.err) return status.err;
    if (SlowDownStatus(status.value)) {
      // The open document is the host's "slow down" for this address, and this is the try after
      // the back-off: the page is asked for again, not scrolled within that answer.
      (void)browser::ReloadAndWait(tab, std::min(clock::SteadyNow() + period, limit));
    } else if (status.value > 0) {
      slot->PutAndClose(status.value);
    }
  }

  // Wakes the status wait when the tab's context ends.
  std::weak_ptr<StatusCodeChan> weak = slot;
  ctx->OnDone([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  for (;;) {
    auto now = clock::SteadyNow();
    auto until = std::min(now + period, limit);
    std::optional<int64_t> status = slot->WaitUntil(tab, until);
    if (status) {
      if (Loaded(*status)) {
        PageLoads().Loaded(host);
        return Error();
      }
      if (SlowDownStatus(*status)) {
        std::string retry_after;
        {
          std::lock_guard lock(match->mu);
          retry_after = match->retry_after;
        }
        const auto wait = PageLoads().SlowDown(
            host, utils::politeness::ParseRetryAfter(retry_after, clock::Now(),
                                                     global_var::MaxBackOff));
        client::metrics::Global().HostBackOffs().Increment();
        std::function<void(const std::string&, clock::Duration)> publish;
        {
          std::lock_guard lock(g_publishMu);
          publish = g_publish;
        }
        if (publish) publish(host, wait);
        return Error::HttpStatus(
            static_cast<int>(*status),
            fmt::format("navigate_error:[{}], url:[{}], host [{}] in back-off for {}", *status,
                        url, host, clock::FormatDuration(wait)));
      }
      return Error::HttpStatus(static_cast<int>(*status),
                                fmt::format("navigate_error:[{}], url:[{}]", *status, url));
    }
    if (ctx->Done()) {
      return ctx->Err().Rewrap(fmt::format("navigate_error:[{}], url:[{}]", "context_closed", url));
    }
    if (Error gone = tab.PageErr()) return gone;
    if (clock::SteadyNow() >= limit) {
      return Error::Of(ErrorKind::kLoadTimeout,
                       fmt::format("navigate_error:[{}], url:[{}]", "timeout", url));
    }
    if (clock::SteadyNow() >= until) {
      // No status for a whole period: reload and wait again (the reload's own result is ignored).
      (void)browser::ReloadAndWait(tab, std::min(clock::SteadyNow() + period, limit));
    }
  }
}

}  // namespace

void OnHostBackOff(std::function<void(const std::string& host, clock::Duration wait)> publish) {
  std::lock_guard lock(g_publishMu);
  g_publish = std::move(publish);
}

void HoldHost(const std::string& host, clock::Duration wait) { PageLoads().BackOff(host, wait); }

HostPolicy ServiceHostPolicy() {
  return {.concurrency = global_var::HostConcurrency,
          .delay = global_var::HostDelay,
          .obeyRobots = global_var::ObeyRobots};
}

Error RunNavigate(browser::BrowserTab& tab, const std::string& url) {
  return RunNavigate(tab, url, ServiceHostPolicy());
}

Error RunNavigate(browser::BrowserTab& tab, const std::string& url, const HostPolicy& policy) {
  const auto start = clock::SteadyNow();
  Error err;
  try {
    err = Navigate(tab, url, policy);
  } catch (...) {
    err = Error::Msg("[NavigateConf.GetAction] recovered from panic: " +
                     utils::DescribeCurrentException());
  }
  auto& metrics = client::metrics::Global();
  metrics.NavigationTime().Observe(client::metrics::Seconds(clock::SteadyNow() - start));
  if (err)
    metrics.NavigationErrors(err.Is(ErrorKind::kHttpStatus) ? err.http_status() : 0).Increment();
  return err;
}

}  // namespace trawlmate::spider_engine::chrome_action::component::user_action

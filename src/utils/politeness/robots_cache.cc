/*
 * Answers from a map of parsed rules by origin, filled on demand. The first Check that finds an
 * entry missing or expired marks it as fetching and loads the file with the mutex released, while
 * others for that origin wait on the condition variable. Each then goes round the loop again and
 * reads the verdict from the entry.
 */
#include "utils/politeness/robots_cache.h"

#include "utils/clock/waits.h"
#include "utils/politeness/host_gate.h"
#include "utils/strings/strings.h"

namespace trawlmate::utils::politeness {

std::string OriginOf(const std::string& url) {
  const std::string_view scheme = std::string_view(url).substr(0, url.find("://"));
  const bool web = strings::EqualFold(scheme, "http") || strings::EqualFold(scheme, "https");
  // Without "://" the scheme is the whole address, which the size comparison also rejects, as for
  // a bare "http".
  if (!web || scheme.size() == url.size()) return "";
  const std::string host = HostOf(url);
  if (host.empty()) return "";
  return (strings::EqualFold(scheme, "http") ? "http://" : "https://") + host;
}

RobotsCache::RobotsCache(FetchFn fetch, std::string product_token)
    : fetch_(std::move(fetch)), token_(std::move(product_token)) {}

Result<RobotsCache::Verdict> RobotsCache::Check(const ContextPtr& ctx, const std::string& url) {
  const std::string origin = OriginOf(url);
  if (origin.empty()) return Verdict{};
  const uint64_t wake = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  struct Unhook {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unhook() { ctx->RemoveOnDone(id); }
  } unhook{ctx, wake};

  std::unique_lock lock(mu_);
  for (;;) {
    if (Error err = ctx->Err()) return err;
    Entry& e = origins_[origin];
    if (e.known && clock::SteadyNow() < e.expires) {
      if (!e.readable) return Verdict{.allowed = false};
      Verdict v{.allowed = e.rules.Allowed(url)};
      if (auto d = e.rules.CrawlDelay()) {
        // The delay is in seconds and may have a fraction: 0.5 becomes half a second.
        v.crawlDelay = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(*d));
      }
      return v;
    }
    if (e.fetching) {
      cv_.wait(lock);
      continue;
    }
    // Set before the mutex is released, so no second fetch of this origin starts, while checks of
    // other origins go on during the download.
    e.fetching = true;
    lock.unlock();
    auto got = fetch_(ctx, origin + "/robots.txt");
    lock.lock();
    Entry& f = origins_[origin];
    f.fetching = false;
    cv_.notify_all();
    // The fetch failed because this caller's context ended, which says nothing about the site. The
    // entry is left without a new result, and a woken waiter fetches under its own context.
    if (got.err && ctx->Done()) return ctx->Err();
    f.known = true;
    if (got.err || got.value.status >= 500 || got.value.status < 200) {
      f.readable = false;
      f.expires = clock::SteadyNow() + clock::Scaled(clock::waits::kRobotsRetry);
    } else {
      f.readable = true;
      // A file that is not there (4xx), or behind more than five redirects (3xx), is as good as
      // an empty one: everything allowed.
      f.rules = got.value.status >= 300 ? robots::Rules()
                                        : robots::Rules::Parse(got.value.body, token_);
      f.expires = clock::SteadyNow() + clock::Scaled(clock::waits::kRobotsKeep);
    }
  }
}

}  // namespace trawlmate::utils::politeness

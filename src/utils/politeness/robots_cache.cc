#include "utils/politeness/robots_cache.h"

#include <algorithm>
#include <cctype>

#include "utils/clock/waits.h"

namespace trawlmate::utils::politeness {

std::string OriginOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return "";
  std::string authority = url.substr(colon + 3);
  authority.resize(std::min(authority.size(), authority.find_first_of("/?#")));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (authority.empty()) return "";
  return scheme + "://" + authority;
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
        v.crawlDelay = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(*d));
      }
      return v;
    }
    if (e.fetching) {
      cv_.wait(lock);
      continue;
    }
    e.fetching = true;
    lock.unlock();
    auto got = fetch_(ctx, origin + "/robots.txt");
    lock.lock();
    Entry& f = origins_[origin];
    f.fetching = false;
    cv_.notify_all();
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

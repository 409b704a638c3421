// The robots.txt of every host the process crawls with robots obeyed, as RFC 9309 asks: fetched
// once per origin and kept for a day; a missing one (4xx) allows everything; one that cannot be
// read (5xx, unreachable) disallows everything until it is fetched again a minute later. Tabs
// that need the same origin at once wait for the one fetch.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"
#include "utils/robots/robots.h"

namespace trawlmate::utils::politeness {

// The answer to a GET: its status after the redirects, and its body (cut at the most asked for).
struct Fetched {
  int status = 0;
  std::string body;
};

// Fetches `url`; an error when no answer came (unreachable, too many redirects, time-out).
using FetchFn = std::function<Result<Fetched>(const ContextPtr& ctx, const std::string& url)>;

class RobotsCache {
 public:
  struct Verdict {
    bool allowed = true;
    std::optional<clock::Duration> crawlDelay;  // the group's Crawl-delay, if any
  };

  // Groups are matched by `product_token`.
  RobotsCache(FetchFn fetch, std::string product_token);

  // Whether `url` (http or https) may be loaded. The context's error when it ends while the
  // robots.txt is being fetched; an address of another scheme is allowed.
  Result<Verdict> Check(const ContextPtr& ctx, const std::string& url);

 private:
  struct Entry {
    bool fetching = false;
    bool known = false;
    bool readable = true;  // false: the file could not be read, everything is disallowed
    robots::Rules rules;
    clock::SteadyTime expires{};
  };

  FetchFn fetch_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> origins_;
};

// "https://example.com:8443" of "https://Example.com:8443/a?b"; empty for an address that is not
// http or https or has no host.
std::string OriginOf(const std::string& url);

}  // namespace trawlmate::utils::politeness

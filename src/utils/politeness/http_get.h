// A plain HTTP GET outside the browser (for robots.txt): redirects followed up to five, the body
// cut at a bound, a time limit, and an end when the caller's context ends.
#pragma once

#include <cstddef>
#include <string>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/politeness/robots_cache.h"
#include "utils/result/result.h"

namespace trawlmate::utils::politeness {

struct GetOptions {
  std::string userAgent;
  size_t maxBytes = 500 * 1024;  // the rest of a longer body is not read
  clock::Duration limit = std::chrono::seconds(30);
};

// The final answer's status and body. Too many redirects give the last redirect's status; an
// error when no answer came (unreachable, time-out, the context ended).
Result<Fetched> HttpGet(const ContextPtr& ctx, const std::string& url, const GetOptions& options);

}  // namespace trawlmate::utils::politeness

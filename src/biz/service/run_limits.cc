/*
 * Turns the raw numbers of a request into values a run can use, in two ways. PoolSize,
 * PageWaitTime and the two time-out functions cannot fail: they replace or clamp what they get.
 * The Check functions change nothing and return a kMalformed error instead, so a caller runs them
 * before it creates a run. PageWaitTime sets no upper bound of its own; CheckPageWaitTime holds
 * that one.
 */
#include "biz/service/run_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "global_var/settings.h"

namespace trawlmate::biz::service {

int32_t PoolSize(bool isSet, int32_t requested, int32_t ceiling) {
  int32_t size = isSet && requested > 0 ? requested : global_var::DefaultPoolSize;
  // Clamping covers the default too. With a ceiling of 64, a request for 500 gives 64. `ceiling`
  // must be at least 1, because std::clamp needs ordered bounds.
  return std::clamp(size, 1, ceiling);
}

int32_t PageWaitTime(bool isSet, int32_t requested) {
  return isSet && requested >= 0 ? requested : 0;
}

int32_t NoLimitTimeOut(int32_t requested) {
  // 4 becomes 120 while 5 stays 5; zero and negative values also become 120.
  return requested < kMinNoLimitTimeOutMinutes ? kDefaultTimeOutMinutes : requested;
}

int32_t EpubTimeOut(bool isSet, int32_t requested) {
  // A request can only lengthen the time-out: 90 gives 120, 180 stays 180.
  return isSet && requested > kDefaultTimeOutMinutes ? requested : kDefaultTimeOutMinutes;
}

Error CheckPageRange(int32_t pageStart, int32_t limit) {
  if (limit > global_var::MaxPages) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("limit {} is more than the {} pages a run may have", limit,
                                 global_var::MaxPages));
  }
  // In 64 bits: the end of a range near the top of int32 must not wrap.
  int64_t end = static_cast<int64_t>(pageStart) + static_cast<int64_t>(limit) - 1;
  // Page 2147483647 with limit 1 ends exactly on the last page and passes; limit 2 is refused.
  if (end > std::numeric_limits<int32_t>::max()) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("the page range {} .. {} ends beyond the last page {}", pageStart,
                                 end, std::numeric_limits<int32_t>::max()));
  }
  return Error();
}

Error CheckPageWaitTime(bool isSet, int32_t requested) {
  if (isSet && requested > global_var::MaxPageWaitTime.count()) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("page_wait_time {} is more than the longest pause of {} seconds",
                                 requested, global_var::MaxPageWaitTime.count()));
  }
  return Error();
}

Error CheckBizIdCount(size_t count) {
  if (count > static_cast<size_t>(global_var::MaxBizIds)) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("biz_ids has {} ids, more than the {} one request may have", count,
                                 global_var::MaxBizIds));
  }
  return Error();
}

std::string PlainFileName(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  return name;
}

}  // namespace trawlmate::biz::service

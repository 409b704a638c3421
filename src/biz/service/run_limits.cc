#include "biz/service/run_limits.h"

#include <algorithm>

#include "global_var/settings.h"

namespace trawlmate::biz::service {

int32_t PoolSize(bool isSet, int32_t requested, int32_t ceiling) {
  int32_t size = isSet && requested > 0 ? requested : global_var::DefaultPoolSize;
  return std::clamp(size, 1, ceiling);
}

int32_t PageWaitTime(bool isSet, int32_t requested) {
  return isSet && requested >= 0 ? requested : 0;
}

int32_t NoLimitTimeOut(int32_t requested) {
  return requested < kMinNoLimitTimeOutMinutes ? kDefaultTimeOutMinutes : requested;
}

int32_t EpubTimeOut(bool isSet, int32_t requested) {
  return isSet && requested > kDefaultTimeOutMinutes ? requested : kDefaultTimeOutMinutes;
}

std::string PlainFileName(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  return name;
}

}  // namespace trawlmate::biz::service

/*
 * Multiplies a duration by a count, comparing by division first so that the product itself cannot
 * overflow.
 */
#include "utils/clock/capped.h"

#include <algorithm>

namespace trawlmate::utils::clock {

Duration CappedTimes(Duration unit, int64_t n) {
  if (n <= 0 || unit <= Duration::zero()) return Duration::zero();
  if (unit.count() > kLongestDuration.count() / n) return kLongestDuration;
  return std::min(unit * n, kLongestDuration);
}

}  // namespace trawlmate::utils::clock

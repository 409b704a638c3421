// Durations computed from numbers that come from outside (a request, a definition): a unit times
// a count, capped instead of wrapping, so that no such number can make a negative or wrapped
// time-out.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/clock/clock.h"

namespace trawlmate::utils::clock {

// The longest such duration: ten years.
inline constexpr Duration kLongestDuration = std::chrono::hours(24 * 365 * 10);

// `unit` × `n`, capped to 0 .. kLongestDuration (0 for a negative count or unit).
Duration CappedTimes(Duration unit, int64_t n);

}  // namespace trawlmate::utils::clock

// The one clock and sleep facility. Every fixed wait of the system (retry pauses, reload periods,
// time limits, heartbeats) is a named constant in waits.h and passes through `Scaled`, so tests
// can shrink all of them at once with `SetTimeScaleForTest` instead of waiting minutes.
// Production runs at scale 1 and is unchanged by it. Every sleep belongs to a context and ends
// when that context ends, so no thread sleeps through a cancelled run or an expired tab.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result/result.h"

#include "utils/result/result.h"

namespace trawlmate::utils {
class Context;
}  // namespace trawlmate::utils

namespace trawlmate::utils::clock {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Wall-clock now (for times shown to people and written to files).
WallTime Now();
// Monotonic now (for deadlines and elapsed times).
SteadyTime SteadyNow();

// Test-only: every fixed wait is multiplied by `scale` (0 < scale <= 1).
void SetTimeScaleForTest(double scale);
double TimeScale();
Duration Scaled(Duration d);

// Sleeps for `d` after scaling, unless `ctx` ends first: fine after the whole sleep, else the
// context's error ("context canceled" or "context deadline exceeded"), at once when the context
// has already ended. Use Context::Background() only for a wait that no run or tab owns.
Error Sleep(const std::shared_ptr<Context>& ctx, Duration d);
// Sleeps until the point `until` (a limit, not a fixed wait: not scaled), unless `ctx` ends
// first; the result reads as Sleep's.
Error SleepUntil(const std::shared_ptr<Context>& ctx, SteadyTime until);

// Compact duration text with unit suffixes: "1.5s", "250ms", "2m3s", "2m5.0345s", "1h0m0s",
// "0s", "1.2µs", "100ns".
std::string FormatDuration(Duration d);

// Reads a duration written as FormatDuration writes it ("1.5s", "250ms", "1m30s"; units h, m, s,
// ms, us or µs, ns), or a plain number of seconds ("10"). Negative or malformed text is an error.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace trawlmate::utils::clock

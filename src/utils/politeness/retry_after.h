// The Retry-After header of a 429 or 503 answer (RFC 9110 section 10.2.3): a number of seconds,
// or an HTTP date in any of the three forms a recipient must accept.
#pragma once

#include <optional>
#include <string_view>

#include "utils/clock/clock.h"

namespace trawlmate::utils::politeness {

// How long to wait from `now`: the seconds given, or the time until the date given (zero for a
// date already past); at most `cap`. None for a value that is neither.
std::optional<clock::Duration> ParseRetryAfter(std::string_view value, clock::WallTime now,
                                               clock::Duration cap);

// The time an HTTP date names: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994").
// (Whole seconds: a date centuries away still fits.)
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace trawlmate::utils::politeness

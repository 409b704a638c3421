// The retry routine: calls an operation up to `attempts` times with a growing, randomised pause
// (each pause at least double the one before). Pauses go through the shared clock and end with
// the caller's context.
#pragma once

#include <functional>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::utils::retry {

// Returns fine at the first success, else the last error unchanged. A zero `first_pause` means
// 500 ms. Before each further call the routine waits p + r/2 with r uniform in [0, p), and the
// next p is twice that wait. When `ctx` ends during a pause (or had ended before it), no further
// call is made and the context's error is returned: the attempts were given up, not used up.
Error Do(const ContextPtr& ctx, const std::function<Error()>& op, int attempts,
         clock::Duration first_pause);

}  // namespace trawlmate::utils::retry

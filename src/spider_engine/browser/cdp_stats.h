// Process-wide protocol counters, for benchmarks.
#pragma once

#include <cstdint>

namespace trawlmate::spider_engine::browser {

// Commands sent by every DevTools connection of the process so far (each one a round trip).
uint64_t CommandsSent();

}  // namespace trawlmate::spider_engine::browser

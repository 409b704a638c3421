// The runtime-statistics listener: a live view of the process's own resource use (memory,
// threads, CPU time, open files, uptime), sampled from /proc/self once a second, served as a
// small self-refreshing page at /debug/stats and as JSON at /debug/stats.json on its own port.
// The same listener serves the service's metrics (client/metrics.h) at /metrics in the
// Prometheus text format; a scrape copies the current values and waits for no run.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::runtime_stats {

struct Sample {
  int64_t unix_ms = 0;
  int64_t rss_bytes = 0;
  int64_t vm_bytes = 0;
  int64_t threads = 0;
  double cpu_user_seconds = 0;
  double cpu_system_seconds = 0;
  int64_t open_fds = 0;
  double uptime_seconds = 0;
};

// Reads the process's current figures.
Result<Sample> ReadSelf();
Value ToValue(const Sample& s);

// Starts the listener in the background on every interface at `port`. If it cannot listen, one
// line goes to standard error and the rest of the program runs on.
void Start(uint16_t port);

// The page served at /debug/stats.
const std::string& Page();

}  // namespace trawlmate::runtime_stats

// The cost of counting and of a scrape: nanoseconds per counter increment (one thread, and two
// threads on the same counter), per labelled handle found and incremented, per histogram
// observation, and the time of one scrape of a registry filled as after many runs.
// Usage: metrics_bench [operations per case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/metrics.h"

using trawlmate::client::metrics::Metrics;
using trawlmate::client::metrics::StoreKind;

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per operation of `op` run `n` times on each of `threads` threads at once.
double NsPerOp(long n, int threads, const std::function<void(long)>& op) {
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&op, n] {
      for (long i = 0; i < n; ++i) op(i);
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  Metrics m;
  std::printf("counter increment, 1 thread:     %8.1f ns\n",
              NsPerOp(n, 1, [&](long) { m.TasksBegun().Increment(); }));
  std::printf("counter increment, 2 threads:    %8.1f ns\n",
              NsPerOp(n, 2, [&](long) { m.TasksBegun().Increment(); }));
  std::printf(
      "labelled handle + increment:     %8.1f ns\n", NsPerOp(n, 1, [&](long i) {
        m.StoreRows(StoreKind::kMysql, i % 2 ? "film_info" : "film_source").created.Increment();
      }));
  std::printf("task-id handle + increment:      %8.1f ns\n",
              NsPerOp(n, 1, [&](long i) { m.ValueCheckHits(i % 20).Increment(); }));
  std::printf("histogram observe:               %8.1f ns\n",
              NsPerOp(n, 1, [&](long i) { m.NavigationTime().Observe(0.001 * (i % 5000)); }));

  // A registry as after many runs: 20 tables of each store, 50 task ids, every stream.
  for (int t = 0; t < 20; ++t) {
    for (StoreKind s : {StoreKind::kMysql, StoreKind::kExcel, StoreKind::kTxt, StoreKind::kEpub}) {
      m.StoreRows(s, "table_" + std::to_string(t)).created.Increment();
    }
  }
  for (int id = 0; id < 50; ++id) m.OptimizerFailures(id).Increment();
  const long scrapes = std::max(1L, n / 10000);
  size_t bytes = 0;
  const double scrape_ns = NsPerOp(scrapes, 1, [&](long) { bytes = m.Serialize().size(); });
  std::printf("scrape (%zu bytes):            %8.1f us\n", bytes, scrape_ns / 1000);
  return 0;
}

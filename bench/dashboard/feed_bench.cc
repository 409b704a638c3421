// The live feed alone, without a browser: a result service of its own with RUNS current runs
// (RUNS - 1 waiting single-page runs and one page run, titled as the service titles them), the
// service's dashboard routes (DashboardRegister: /task_progress and the other streams, their
// heartbeat timers, the route options of the service) on an HTTP server of its own with the
// service's server options, and progress messages broadcast through the result service's own
// path (ReceiveTaskCountDelta: the taskCount pool builds the message with the charts of every
// current run and queues it on each listener of /task_progress).
//
// Before anyone listens, the charts are fed until they hold their longest history, so every
// broadcast has its steady size (about 6 KB with 21 runs). Then the program prints
// "listening <port>", waits until LISTENERS connections are registered on /task_progress (and
// one second more for the last handshakes), and hands in MESSAGES deltas of the page run, one
// every INTERVAL ms. It prints how long the broadcast worker took to build and queue each one
// (delta handed in to the worker done with the last listener), writes the hand-in stamps
// (steady_clock, the clock the listeners stamp arrivals with) to STAMPS if given, and ends once
// every listener has gone.
//
// Usage: feed_bench <listeners> [messages] [interval ms] [runs] [stamps file] [port]
//        (default 100 messages, 200 ms, 21 runs, no file, a free port)
// Clients: ws_listeners <port> /task_progress <count> <max s> stamps <file> <messages>, in one
// or several processes; spread.py merges their stamps (see feed.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/quantile.h"
#include "global_var/settings.h"
#include "http/http.h"
#include "router.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/impl/service_impl.h"
#include "spider_engine/task_result/model/po/task_count_stats.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

using namespace trawlmate;
using Clock = std::chrono::steady_clock;
namespace cd = spider_engine::channel_delta;

using trawlmate::bench::Ms;
using trawlmate::bench::Quantile;

namespace {

// Counts the deltas the service has handled (their afterFunc ran) and lets the caller wait for a
// number of them.
class Handled {
 public:
  void One() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n, const utils::ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    while (count_ < n) {
      if (ctx->Done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Polls `done` every 50 ms until it holds or `ctx` ends.
template <typename Pred>
bool PollUntil(const utils::ContextPtr& ctx, Pred done) {
  while (!done()) {
    if (ctx->Wait(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <listeners> [messages] [interval ms] [runs] [stamps file] [port]\n",
                 argv[0]);
    return 2;
  }
  const size_t listeners = std::strtoul(argv[1], nullptr, 10);
  const int messages = argc > 2 ? std::atoi(argv[2]) : 100;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 200);
  const int runs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 21);
  const std::string stampsFile = argc > 5 ? argv[5] : "";
  const auto port = static_cast<uint16_t>(argc > 6 ? std::atoi(argv[6]) : 0);
  if (Error err = global_var::Init()) {
    std::fprintf(stderr, "settings: %s\n", err.message().c_str());
    return 1;
  }

  auto service = spider_engine::task_result::impl::NewServiceImpl();
  // The waiting runs as the service names them, then the broadcasting page run.
  std::vector<std::string> tags;
  for (int i = 1; i < runs; ++i) {
    std::string bizId = fmt::format("http://127.0.0.1:40000/hang/{:02}.html", i);
    std::string prefix = fmt::format("t_id_53_{}", bizId);
    tags.push_back(prefix + "_1");
    if (service->SetTagStart(prefix, tags.back())) return 1;
    service->RegisterTag(tags.back(), fmt::format("TaskId 53 > BizId {}", bizId), "waiting run",
                         utils::clock::Now());
  }
  const std::string prefix = "pt_id_21_1_2";
  const std::string pageRun = prefix + "_1";
  if (service->SetTagStart(prefix, pageRun)) return 1;
  service->RegisterTag(pageRun, "TaskId 21 > 首页 1 > 共访问页 2", "film list", utils::clock::Now());
  tags.push_back(pageRun);

  Handled handled;
  int handedIn = 0;
  auto deadline = utils::Context::WithTimeout(utils::Context::Background(), std::chrono::minutes(10));
  // Every run has submitted its first page; the page run's charts then fill up to their longest
  // history before anyone listens.
  for (const std::string& tag : tags) {
    service->ReceiveTaskCountDelta(cd::NewTaskCountDelta(tag, 1, 0), [&] { handled.One(); });
    ++handedIn;
  }
  for (size_t i = 0; i < spider_engine::task_result::model::po::kMaxChartLabels + 2; ++i) {
    service->ReceiveTaskCountDelta(cd::NewTaskCountDelta(pageRun, i % 2 == 0, i % 2 == 1),
                                   [&] { handled.One(); });
    ++handedIn;
  }
  if (!handled.WaitFor(handedIn, deadline)) return 1;

  http::ServerOptions options;
  options.blocking_threads = global_var::HttpBlockingThreads;
  options.max_websockets = global_var::MaxWebSockets;
  http::Server server(options);
  DashboardRegister(server, *service);
  if (Error err = server.Listen("127.0.0.1", port)) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  server.Start();
  std::printf("listening %u\n", server.port());
  std::fflush(stdout);

  auto progress = service->GetWebSocketHandler(spider_engine::task_result::WebSocket_Progress);
  if (!PollUntil(deadline, [&] { return progress->ConnectionCount() >= listeners; })) {
    std::fprintf(stderr, "listeners registered: %zu of %zu\n", progress->ConnectionCount(),
                 listeners);
    return 1;
  }
  // The last handshakes' replies and first heartbeats are on their way.
  if (deadline->Wait(std::chrono::seconds(1))) return 1;
  std::printf("%zu listeners registered; broadcasting %d messages, one every %lld ms\n",
              progress->ConnectionCount(), messages, static_cast<long long>(interval.count()));
  std::fflush(stdout);

  // The stamps are written by the worker's afterFunc and read after every delta was handled.
  std::vector<Clock::time_point> sent(static_cast<size_t>(messages));
  std::vector<Clock::time_point> queued(static_cast<size_t>(messages));
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < messages; ++k) {
    if (utils::clock::SleepUntil(deadline, start + k * interval)) return 1;
    sent[static_cast<size_t>(k)] = Clock::now();
    service->ReceiveTaskCountDelta(cd::NewTaskCountDelta(pageRun, k % 2 == 0, k % 2 == 1),
                                   [&queued, &handled, k] {
                                     queued[static_cast<size_t>(k)] = Clock::now();
                                     handled.One();
                                   });
    ++handedIn;
  }
  if (!handled.WaitFor(handedIn, deadline)) return 1;
  std::vector<double> queueMs;
  for (size_t k = 0; k < sent.size(); ++k) queueMs.push_back(Ms(queued[k] - sent[k]));
  std::printf(
      "broadcast worker, delta handed in to queued on every listener, ms: median %.2f, p90 %.2f, "
      "max %.2f\n",
      Quantile(queueMs, 0.5), Quantile(queueMs, 0.9), Quantile(queueMs, 1.0));
  if (!stampsFile.empty()) {
    std::ofstream out(stampsFile);
    for (size_t k = 0; k < sent.size(); ++k) {
      out << "sent " << k << ' '
          << std::chrono::duration_cast<std::chrono::nanoseconds>(sent[k].time_since_epoch()).count()
          << ' '
          << std::chrono::duration_cast<std::chrono::nanoseconds>(queued[k].time_since_epoch()).count()
          << '\n';
    }
  }
  std::fflush(stdout);

  // The listeners leave once they have every message.
  if (!PollUntil(deadline, [&] { return progress->ConnectionCount() == 0; })) {
    std::fprintf(stderr, "listeners still open: %zu\n", progress->ConnectionCount());
  }
  server.Stop();
  return 0;
}

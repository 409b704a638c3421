// The service's own metrics, in the Prometheus text format: runs, tasks, tabs, navigations,
// browsers, stored rows, value checks, optimizers, dashboard listeners, store jobs and failed
// accepts, kept in one process-wide registry (`Global()`) that every layer above this one counts
// into and that the statistics listener serves at GET /metrics.
//
// Call sites take named handles (`Global().TasksBegun().Increment()`), never metric names.
// Counting is cheap and never blocks for long: counters and gauges are atomic, a handle with a
// label value is found under its family's short lock, and a scrape only holds those locks while
// it copies the current values. No lock is held across anything a run waits for.
//
// A `Metrics` of its own (a test's) counts apart from the process-wide one.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock/clock.h"

namespace trawlmate::client::metrics {

// The content type of the text format served at /metrics.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The kinds of run the task services make (label `kind`: task, page_task, no_limit_page_task).
enum class RunKind { kTask, kPageTask, kNoLimitPageTask };
inline constexpr size_t kRunKinds = 3;
std::string_view RunKindName(RunKind kind);

// The stores rows go to (label `store`: mysql, excel, txt, epub).
enum class StoreKind { kMysql, kExcel, kTxt, kEpub };
std::string_view StoreKindName(StoreKind kind);

// The label value of a navigation that ended with `http_status` (0: no status arrived):
// "1xx" .. "5xx", or "none" for no status or one outside 100..599.
std::string_view StatusClass(int http_status);

// A duration in seconds, the unit every histogram here observes.
double Seconds(utils::clock::Duration d);

struct RunCounters {
  prometheus::Counter& started;
  prometheus::Counter& finished;
  prometheus::Counter& refused;
};

struct StoreRowCounters {
  prometheus::Counter& created;
  prometheus::Counter& updated;
  prometheus::Counter& failed;
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // trawlmate_runs_{started,finished,refused}_total{kind}
  RunCounters Runs(RunKind kind);
  // trawlmate_tasks_{begun,finished,failed}_total: executions of spider tasks and pages.
  prometheus::Counter& TasksBegun() { return tasksBegun_; }
  prometheus::Counter& TasksFinished() { return tasksFinished_; }
  prometheus::Counter& TasksFailed() { return tasksFailed_; }
  prometheus::Counter& RedisRoundTrips() { return redisRoundTrips_; }
  // trawlmate_retries_total: failed attempts of a run of page actions that are tried again.
  prometheus::Counter& Retries() { return retries_; }
  // trawlmate_host_backoffs_total: page loads answered 429 or 503, each putting its host in
  // back-off.
  prometheus::Counter& HostBackOffs() { return hostBackOffs_; }
  // trawlmate_hosts_in_backoff: hosts whose back-off has not passed (read at each scrape).
  prometheus::Gauge& HostsInBackOff() { return hostsInBackOff_; }
  // trawlmate_robots_disallowed_total: pages skipped because the site's robots.txt forbids them.
  prometheus::Counter& RobotsDisallowed() { return robotsDisallowed_; }
  // trawlmate_runs_stopped_total: runs stopped by request, counted where they are coordinated.
  prometheus::Counter& RunsStopped() { return runsStopped_; }
  // trawlmate_tab_lifetime_seconds: from a tab's making to its tear-down.
  prometheus::Histogram& TabLifetime() { return tabLifetime_; }
  // trawlmate_navigation_seconds: one navigation with its status wait, failed or not.
  prometheus::Histogram& NavigationTime() { return navigationTime_; }
  // trawlmate_browsers_running: browser processes started and not yet ended.
  prometheus::Gauge& BrowsersRunning() { return browsersRunning_; }
  // trawlmate_browsers_waiting: tabs waiting for a browser under the process-wide ceiling.
  prometheus::Gauge& BrowsersWaiting() { return browsersWaiting_; }
  // trawlmate_browser_contexts_open: tabs open as browser contexts of a shared browser.
  prometheus::Gauge& BrowserContextsOpen() { return browserContextsOpen_; }
  // trawlmate_browser_mode{mode}: 1 for the mode tabs get their browser in ("per_tab", "shared").
  prometheus::Gauge& BrowserMode(std::string_view mode);
  // trawlmate_navigation_errors_total{status_class}
  prometheus::Counter& NavigationErrors(int http_status);
  // trawlmate_store_rows_{created,updated,failed}_total{store,table}
  StoreRowCounters StoreRows(StoreKind store, const std::string& table);
  // trawlmate_value_check_hits_total{task_id}
  prometheus::Counter& ValueCheckHits(int64_t task_id);
  // trawlmate_optimizer_failures_total{task_id}
  prometheus::Counter& OptimizerFailures(int64_t task_id);
  // trawlmate_websocket_listeners{stream}
  prometheus::Gauge& WebSocketListeners(const std::string& stream);
  // trawlmate_store_jobs_queued: store jobs submitted and not yet done, over every run.
  prometheus::Gauge& StoreJobsQueued() { return storeJobsQueued_; }
  // trawlmate_http_accept_errors_total: failed accepts of incoming connections, over every
  // listener.
  prometheus::Counter& HttpAcceptErrors() { return httpAcceptErrors_; }

  // Every metric in the text exposition format.
  std::string Serialize() const;
  // Runs `refresh` before every scrape: for a gauge read from its source then, because time
  // passing changes it rather than an event.
  void OnScrape(std::function<void()> refresh);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& runsStarted_;
  prometheus::Family<prometheus::Counter>& runsFinished_;
  prometheus::Family<prometheus::Counter>& runsRefused_;
  prometheus::Counter& tasksBegun_;
  prometheus::Counter& tasksFinished_;
  prometheus::Counter& tasksFailed_;
  prometheus::Counter& redisRoundTrips_;
  prometheus::Counter& retries_;
  prometheus::Counter& runsStopped_;
  prometheus::Counter& hostBackOffs_;
  prometheus::Gauge& hostsInBackOff_;
  prometheus::Counter& robotsDisallowed_;
  mutable std::mutex scrapeMu_;
  std::vector<std::function<void()>> onScrape_;
  prometheus::Histogram& tabLifetime_;
  prometheus::Histogram& navigationTime_;
  prometheus::Gauge& browsersRunning_;
  prometheus::Gauge& browsersWaiting_;
  prometheus::Gauge& browserContextsOpen_;
  prometheus::Family<prometheus::Gauge>& browserMode_;
  prometheus::Family<prometheus::Counter>& navigationErrors_;
  prometheus::Family<prometheus::Counter>& rowsCreated_;
  prometheus::Family<prometheus::Counter>& rowsUpdated_;
  prometheus::Family<prometheus::Counter>& rowsFailed_;
  prometheus::Family<prometheus::Counter>& valueCheckHits_;
  prometheus::Family<prometheus::Counter>& optimizerFailures_;
  prometheus::Family<prometheus::Gauge>& webSocketListeners_;
  prometheus::Gauge& storeJobsQueued_;
  prometheus::Counter& httpAcceptErrors_;
};

// The process-wide metrics.
Metrics& Global();

// Holds one unit of a gauge: up when made, down when released or destroyed, whichever is first.
class GaugeHold {
 public:
  explicit GaugeHold(prometheus::Gauge& gauge) : gauge_(&gauge) { gauge_->Increment(); }
  ~GaugeHold() { Release(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  void Release() {
    if (gauge_ != nullptr) gauge_->Decrement();
    gauge_ = nullptr;
  }

 private:
  prometheus::Gauge* gauge_;
};

}  // namespace trawlmate::client::metrics

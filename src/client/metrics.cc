/*
 * Registers the service's metrics in one Prometheus registry and turns them into text for a
 * scrape. The Metrics constructor creates each family; those without labels are resolved at once
 * to their single counter, gauge or histogram, while labelled ones stay families in which methods
 * such as Runs or StoreRows look up a series by label values. The references handed out point into
 * the registry and are valid as long as the Metrics object lives. Serialize first runs the
 * callbacks given to OnScrape and then collects, so gauges they set are current in the same
 * output.
 */
#include "client/metrics.h"

#include <prometheus/text_serializer.h>

#include <chrono>
#include <sstream>

namespace trawlmate::client::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;

// The registry owns the family that Register returns; the reference must not outlive it.
Family<Counter>& CounterFamily(Registry& r, const char* name, const char* help) {
  return BuildCounter().Name(name).Help(help).Register(r);
}

Family<Gauge>& GaugeFamily(Registry& r, const char* name, const char* help) {
  return BuildGauge().Name(name).Help(help).Register(r);
}

// A tab lives for one task or one paged loop: seconds to the 300 s task limit and beyond.
const Histogram::BucketBoundaries kTabLifetimeBuckets = {0.5, 1,  2,   5,   10,  20,
                                                         30,  60, 120, 300, 600, 1800};
// A navigation: a fast local page to the reload-and-wait limit.
const Histogram::BucketBoundaries kNavigationBuckets = {0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                        5,    10,  20,   30,  60, 120};

// A new run kind has to be added to the enum, kRunKinds, this list and RunKindName. If only
// kRunKinds grew, the missing element would be zero, which is kTask, and the new kind would get no
// series at the start.
constexpr std::array<RunKind, kRunKinds> kAllRunKinds = {RunKind::kTask, RunKind::kPageTask,
                                                         RunKind::kNoLimitPageTask};
// The first five stand at index hundreds digit minus one, which StatusClass relies on. "none"
// comes last and is listed for the constructor, which creates a series for each entry.
constexpr std::array<std::string_view, 6> kStatusClasses = {"1xx", "2xx", "3xx",
                                                            "4xx", "5xx", "none"};

}  // namespace

// These strings are label values and so part of each series' identity: changing one starts a new
// series and leaves queries on the old one empty.
std::string_view RunKindName(RunKind kind) {
  switch (kind) {
    case RunKind::kTask:
      return "task";
    case RunKind::kPageTask:
      return "page_task";
    case RunKind::kNoLimitPageTask:
      return "no_limit_page_task";
  }
  // A value outside the enum is counted as "task", so a kind left out of the switch would silently
  // raise the figures of normal tasks.
  return "task";
}

// Same contract as RunKindName: the text ends up in the `store` label, and an unlisted value falls
// back to "mysql".
std::string_view StoreKindName(StoreKind kind) {
  switch (kind) {
    case StoreKind::kMysql:
      return "mysql";
    case StoreKind::kExcel:
      return "excel";
    case StoreKind::kTxt:
      return "txt";
    case StoreKind::kEpub:
      return "epub";
  }
  return "mysql";
}

std::string_view StatusClass(int http_status) {
  // Keeps the index below within 0 to 4. Status 0, 99 and 600 all give "none".
  if (http_status < 100 || http_status > 599) return "none";
  // Integer division drops the last two digits: 404 / 100 - 1 = 3, which is "4xx", and 599 gives
  // 4, "5xx".
  return kStatusClasses[static_cast<size_t>(http_status / 100 - 1)];
}

// Converts to floating point so that fractions survive: 1500 ms becomes 1.5, which a tab lifetime
// histogram counts in the bucket up to 2 s, not in the one up to 1 s.
double Seconds(utils::clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Members are initialised in the order the class declares them, whatever the order here, so
// registry_ must stay declared before the references made from it. Add({}) creates the one series
// without labels, which therefore shows as zero from the start. Families kept without Add have no
// series until a label value is first used.
Metrics::Metrics()
    : registry_(std::make_shared<Registry>()),
      runsStarted_(CounterFamily(*registry_, "trawlmate_runs_started_total",
                                 "Runs admitted and started, by kind of run.")),
      runsFinished_(CounterFamily(*registry_, "trawlmate_runs_finished_total",
                                  "Runs marked finished, by kind of run.")),
      runsRefused_(CounterFamily(*registry_, "trawlmate_runs_refused_total",
                                 "Runs refused at admission (a run of the same target is "
                                 "current), by kind of run.")),
      tasksBegun_(CounterFamily(*registry_, "trawlmate_tasks_begun_total",
                                "Task executions begun (normal tasks, sub-tasks and pages), counted when "
                                "queued in the run's pool, not when a worker starts them.")
                      .Add({})),
      tasksFinished_(CounterFamily(*registry_, "trawlmate_tasks_finished_total",
                                   "Task executions finished, whether they failed or not.")
                         .Add({})),
      tasksFailed_(CounterFamily(*registry_, "trawlmate_tasks_failed_total",
                                 "Task executions that failed or aborted.")
                       .Add({})),
      redisRoundTrips_(CounterFamily(*registry_, "trawlmate_redis_round_trips_total",
                                     "Requests sent to Redis and answered as one (a pipeline "
                                     "counts once), for the runs shared with other processes.")
                           .Add({})),
      retries_(CounterFamily(*registry_, "trawlmate_retries_total",
                             "Failed attempts of a task's page actions that are tried again.")
                   .Add({})),
      runsStopped_(CounterFamily(*registry_, "trawlmate_runs_stopped_total",
                                 "Runs stopped by request (counted where the run is coordinated).")
                       .Add({})),
      hostBackOffs_(CounterFamily(*registry_, "trawlmate_host_backoffs_total",
                                  "Page loads answered 429 or 503, each putting its host in "
                                  "back-off.")
                        .Add({})),
      hostsInBackOff_(GaugeFamily(*registry_, "trawlmate_hosts_in_backoff",
                                  "Hosts whose back-off after a 429 or 503 has not passed.")
                          .Add({})),
      robotsDisallowed_(CounterFamily(*registry_, "trawlmate_robots_disallowed_total",
                                      "Pages skipped because the site's robots.txt forbids them.")
                            .Add({})),
      tabLifetime_(BuildHistogram()
                       .Name("trawlmate_tab_lifetime_seconds")
                       .Help("Time from the making of a tab to its tear-down.")
                       .Register(*registry_)
                       .Add({}, kTabLifetimeBuckets)),
      navigationTime_(BuildHistogram()
                          .Name("trawlmate_navigation_seconds")
                          .Help("Time of one navigation up to its HTTP status or its failure.")
                          .Register(*registry_)
                          .Add({}, kNavigationBuckets)),
      browsersRunning_(GaugeFamily(*registry_, "trawlmate_browsers_running",
                                   "Browser processes started and not yet ended.")
                           .Add({})),
      browsersWaiting_(GaugeFamily(*registry_, "trawlmate_browsers_waiting",
                                   "Tabs waiting for a browser under the ceiling on browsers.")
                           .Add({})),
      browserContextsOpen_(GaugeFamily(*registry_, "trawlmate_browser_contexts_open",
                                       "Tabs open as browser contexts of a shared browser.")
                               .Add({})),
      browserMode_(GaugeFamily(*registry_, "trawlmate_browser_mode",
                               "1 for the mode in which tabs get their browser: per_tab or shared.")),
      navigationErrors_(CounterFamily(*registry_, "trawlmate_navigation_errors_total",
                                      "Navigations that did not end with status 200 (or 304, a "
                                      "revalidated page), by status class (none: no status "
                                      "arrived).")),
      rowsCreated_(CounterFamily(*registry_, "trawlmate_store_rows_created_total",
                                 "Rows created, by store and table.")),
      rowsUpdated_(CounterFamily(*registry_, "trawlmate_store_rows_updated_total",
                                 "Rows updated, by store and table.")),
      rowsFailed_(CounterFamily(*registry_, "trawlmate_store_rows_failed_total",
                                "Rows that could not be created or updated, by store and table.")),
      valueCheckHits_(CounterFamily(*registry_, "trawlmate_value_check_hits_total",
                                    "Fields flagged by a value check, by task id.")),
      optimizerFailures_(CounterFamily(*registry_, "trawlmate_optimizer_failures_total",
                                       "Fields an optimizer failed on, by task id.")),
      webSocketListeners_(GaugeFamily(*registry_, "trawlmate_websocket_listeners",
                                      "Dashboard WebSocket connections open, by stream.")),
      storeJobsQueued_(GaugeFamily(*registry_, "trawlmate_store_jobs_queued",
                                   "Store jobs submitted and not yet done, over every run.")
                           .Add({})),
      httpAcceptErrors_(CounterFamily(*registry_, "trawlmate_http_accept_errors_total",
                                      "Incoming connections that could not be accepted (for "
                                      "example with no descriptor left), over every listener.")
                            .Add({})) {
  // The fixed label values show from the start, so a rate over them has a first sample.
  for (RunKind kind : kAllRunKinds) (void)Runs(kind);
  // Uses the same strings as StatusClass, so a later NavigationErrors call finds these series
  // instead of making new ones. Families labelled by table, task id or stream cannot be filled in
  // this way, as their values are not known here.
  for (std::string_view c : kStatusClasses)
    (void)navigationErrors_.Add({{"status_class", std::string(c)}});
}

// Add returns the existing counter when the labels are already known, so repeated calls count into
// the same three series. The result holds references, not values, and can be kept and incremented
// later.
RunCounters Metrics::Runs(RunKind kind) {
  const prometheus::Labels labels{{"kind", std::string(RunKindName(kind))}};
  return {runsStarted_.Add(labels), runsFinished_.Add(labels), runsRefused_.Add(labels)};
}

// Only picks the series: 503 gives status_class "5xx" and 0 gives "none". Whether a status is an
// error is up to the caller; 200 would be counted under "2xx".
Counter& Metrics::NavigationErrors(int http_status) {
  return navigationErrors_.Add({{"status_class", std::string(StatusClass(http_status))}});
}

// Each new pair of store and table adds three series, even if just one of the counters is used:
// two MySQL tables make six. Nothing here removes them, so `table` should come from a limited set
// of names.
StoreRowCounters Metrics::StoreRows(StoreKind store, const std::string& table) {
  const prometheus::Labels labels{{"store", std::string(StoreKindName(store))}, {"table", table}};
  return {rowsCreated_.Add(labels), rowsUpdated_.Add(labels), rowsFailed_.Add(labels)};
}

// One series per task id, kept for the life of the registry; id 42 becomes task_id "42".
Counter& Metrics::ValueCheckHits(int64_t task_id) {
  return valueCheckHits_.Add({{"task_id", std::to_string(task_id)}});
}

// Counts apart from ValueCheckHits under the same label, so the two can be compared for a task.
Counter& Metrics::OptimizerFailures(int64_t task_id) {
  return optimizerFailures_.Add({{"task_id", std::to_string(task_id)}});
}

// The same stream name gives the same gauge, so a connection that raises it and later lowers it,
// for instance through a GaugeHold, stays balanced even if it looks the gauge up twice.
Gauge& Metrics::WebSocketListeners(const std::string& stream) {
  return webSocketListeners_.Add({{"stream", stream}});
}

// Hands out the gauge of one mode and sets nothing. The caller writes the 1 and, should the mode
// change, has to clear the gauge of the former mode itself.
Gauge& Metrics::BrowserMode(std::string_view mode) {
  return browserMode_.Add({{"mode", std::string(mode)}});
}

// There is no way to take a callback back, so what it refers to must live as long as this object.
void Metrics::OnScrape(std::function<void()> refresh) {
  std::lock_guard lock(scrapeMu_);
  onScrape_.push_back(std::move(refresh));
}

std::string Metrics::Serialize() const {
  {
    // Held while the callbacks run, so two scrapes do not run them at the same time. The mutex is
    // not recursive: a callback must not call OnScrape or Serialize on the same object, and a slow
    // one delays other scrapes.
    std::lock_guard lock(scrapeMu_);
    for (const auto& refresh : onScrape_) refresh();
  }
  std::ostringstream out;
  // Runs after the lock is released, so collecting and writing the text do not block a
  // registration. Threads may go on counting meanwhile, so the values are not a snapshot of one
  // instant across metrics.
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

// The first call builds the object, and the language makes that initialisation safe when several
// threads arrive together.
Metrics& Global() {
  // Never destroyed: threads of the process may count until the very end.
  static Metrics* const metrics = new Metrics();
  return *metrics;
}

}  // namespace trawlmate::client::metrics

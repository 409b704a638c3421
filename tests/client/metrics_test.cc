// The metrics registry: what each handle counts, the text a scrape reads, and counting from many
// threads while scrapes go on.
#include "client/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/prom_text.h"

namespace trawlmate::client::metrics {
namespace {

using testing::ParsePromText;
using testing::SampleOf;
using testing::Samples;
using testing::SumOf;

Samples Scrape(const Metrics& m) {
  auto parsed = ParsePromText(m.Serialize());
  EXPECT_TRUE(parsed.ok()) << parsed.err.message() << "\n" << m.Serialize();
  return parsed.value;
}

TEST(Metrics, FreshRegistryShowsEveryFamilyAndTheFixedLabelsAtZero) {
  Metrics m;
  const std::string text = m.Serialize();
  for (const char* type_line : {
           "# TYPE trawlmate_runs_started_total counter",
           "# TYPE trawlmate_runs_finished_total counter",
           "# TYPE trawlmate_runs_refused_total counter",
           "# TYPE trawlmate_tasks_begun_total counter",
           "# TYPE trawlmate_tasks_finished_total counter",
           "# TYPE trawlmate_tasks_failed_total counter",
           "# TYPE trawlmate_redis_round_trips_total counter",
           "# TYPE trawlmate_retries_total counter",
           "# TYPE trawlmate_tab_lifetime_seconds histogram",
           "# TYPE trawlmate_navigation_seconds histogram",
           "# TYPE trawlmate_browsers_running gauge",
           "# TYPE trawlmate_navigation_errors_total counter",
           "# TYPE trawlmate_store_jobs_queued gauge",
           "# TYPE trawlmate_browsers_waiting gauge",
           "# TYPE trawlmate_http_accept_errors_total counter",
           "# TYPE trawlmate_host_backoffs_total counter",
           "# TYPE trawlmate_hosts_in_backoff gauge",
           "# TYPE trawlmate_robots_disallowed_total counter",
       }) {
    EXPECT_NE(text.find(std::string(type_line) + "\n"), std::string::npos) << type_line;
  }
  Samples s = Scrape(m);
  for (const char* kind : {"task", "page_task", "no_limit_page_task"}) {
    for (const char* name : {"started", "finished", "refused"}) {
      std::string series = std::string("trawlmate_runs_") + name + "_total{kind=\"" + kind + "\"}";
      ASSERT_TRUE(s.contains(series)) << series;
      EXPECT_EQ(s[series], 0) << series;
    }
  }
  for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx", "none"}) {
    std::string series =
        std::string("trawlmate_navigation_errors_total{status_class=\"") + c + "\"}";
    ASSERT_TRUE(s.contains(series)) << series;
  }
  EXPECT_EQ(SampleOf(s, "trawlmate_tab_lifetime_seconds_count"), 0);
  EXPECT_EQ(SampleOf(s, "trawlmate_browsers_running"), 0);
}

// A gauge that time changes rather than an event is read from its source at every scrape.
TEST(Metrics, AScrapeReadsAGaugeFromItsSource) {
  Metrics m;
  double hosts = 3;
  m.OnScrape([&] { m.HostsInBackOff().Set(hosts); });
  EXPECT_EQ(SampleOf(Scrape(m), "trawlmate_hosts_in_backoff"), 3);
  hosts = 0;
  EXPECT_EQ(SampleOf(Scrape(m), "trawlmate_hosts_in_backoff"), 0);
}

TEST(Metrics, HandlesCountIntoTheirOwnSeries) {
  Metrics m;
  m.Runs(RunKind::kTask).started.Increment();
  m.Runs(RunKind::kTask).started.Increment();
  m.Runs(RunKind::kTask).finished.Increment();
  m.Runs(RunKind::kPageTask).refused.Increment();
  for (int i = 0; i < 5; ++i) m.TasksBegun().Increment();
  for (int i = 0; i < 4; ++i) m.TasksFinished().Increment();
  m.TasksFailed().Increment();
  m.Retries().Increment(3);
  m.BrowsersRunning().Increment();
  m.BrowsersRunning().Increment();
  m.BrowsersRunning().Decrement();
  m.NavigationErrors(404).Increment();
  m.NavigationErrors(410).Increment();
  m.NavigationErrors(0).Increment();
  auto film = m.StoreRows(StoreKind::kMysql, "film_info");
  film.created.Increment(4);
  film.updated.Increment(2);
  m.StoreRows(StoreKind::kMysql, "film_info").failed.Increment();
  m.StoreRows(StoreKind::kExcel, "film_info").created.Increment(3);
  m.ValueCheckHits(12).Increment(2);
  m.ValueCheckHits(13).Increment();
  m.OptimizerFailures(12).Increment(3);
  m.WebSocketListeners("progress").Increment();
  m.StoreJobsQueued().Increment();
  m.BrowsersWaiting().Increment();
  m.HttpAcceptErrors().Increment(2);

  Samples s = Scrape(m);
  const std::vector<std::pair<std::string, double>> want = {
      {R"(trawlmate_runs_started_total{kind="task"})", 2},
      {R"(trawlmate_runs_finished_total{kind="task"})", 1},
      {R"(trawlmate_runs_refused_total{kind="task"})", 0},
      {R"(trawlmate_runs_refused_total{kind="page_task"})", 1},
      {R"(trawlmate_runs_started_total{kind="page_task"})", 0},
      {"trawlmate_tasks_begun_total", 5},
      {"trawlmate_tasks_finished_total", 4},
      {"trawlmate_tasks_failed_total", 1},
      {"trawlmate_retries_total", 3},
      {"trawlmate_browsers_running", 1},
      {R"(trawlmate_navigation_errors_total{status_class="4xx"})", 2},
      {R"(trawlmate_navigation_errors_total{status_class="none"})", 1},
      {R"(trawlmate_navigation_errors_total{status_class="2xx"})", 0},
      {R"(trawlmate_store_rows_created_total{store="mysql",table="film_info"})", 4},
      {R"(trawlmate_store_rows_updated_total{store="mysql",table="film_info"})", 2},
      {R"(trawlmate_store_rows_failed_total{store="mysql",table="film_info"})", 1},
      {R"(trawlmate_store_rows_created_total{store="excel",table="film_info"})", 3},
      {R"(trawlmate_value_check_hits_total{task_id="12"})", 2},
      {R"(trawlmate_value_check_hits_total{task_id="13"})", 1},
      {R"(trawlmate_optimizer_failures_total{task_id="12"})", 3},
      {R"(trawlmate_websocket_listeners{stream="progress"})", 1},
      {"trawlmate_store_jobs_queued", 1},
      {"trawlmate_browsers_waiting", 1},
      {"trawlmate_http_accept_errors_total", 2},
  };
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(s.contains(series)) << series << "\n" << m.Serialize();
    EXPECT_EQ(s[series], value) << series;
  }
  EXPECT_EQ(SumOf(s, "trawlmate_store_rows_created_total"), 7);
}

TEST(Metrics, HistogramsObserveSecondsIntoCumulativeBuckets) {
  Metrics m;
  m.TabLifetime().Observe(Seconds(std::chrono::milliseconds(300)));
  m.TabLifetime().Observe(Seconds(std::chrono::seconds(7)));
  m.NavigationTime().Observe(Seconds(std::chrono::milliseconds(30)));
  Samples s = Scrape(m);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_tab_lifetime_seconds_bucket{le="0.5"})"), 1);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_tab_lifetime_seconds_bucket{le="5"})"), 1);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_tab_lifetime_seconds_bucket{le="10"})"), 2);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_tab_lifetime_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(SampleOf(s, "trawlmate_tab_lifetime_seconds_count"), 2);
  EXPECT_DOUBLE_EQ(SampleOf(s, "trawlmate_tab_lifetime_seconds_sum"), 7.3);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_navigation_seconds_bucket{le="0.05"})"), 1);
  EXPECT_EQ(SampleOf(s, "trawlmate_navigation_seconds_count"), 1);
}

TEST(Metrics, StatusClasses) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "none"},  {-1, "none"}, {99, "none"}, {100, "1xx"}, {200, "2xx"}, {204, "2xx"},
      {301, "3xx"}, {404, "4xx"}, {499, "4xx"}, {500, "5xx"}, {599, "5xx"}, {600, "none"},
  };
  for (const auto& [status, cls] : cases) EXPECT_EQ(StatusClass(status), cls) << status;
}

TEST(Metrics, LabelValuesAreEscapedInTheText) {
  Metrics m;
  const std::string table = "odd \"name\" with \\ and\nnewline";
  m.StoreRows(StoreKind::kTxt, table).created.Increment();
  const std::string text = m.Serialize();
  EXPECT_NE(text.find(R"(table="odd \"name\" with \\ and\nnewline")"), std::string::npos) << text;
  Samples s = Scrape(m);
  EXPECT_EQ(SumOf(s, "trawlmate_store_rows_created_total"), 1);
}

TEST(Metrics, GaugeHoldGivesItsUnitBackOnce) {
  Metrics m;
  prometheus::Gauge& g = m.StoreJobsQueued();
  {
    GaugeHold a(g);
    GaugeHold b(g);
    EXPECT_EQ(g.Value(), 2);
    a.Release();
    EXPECT_EQ(g.Value(), 1);
    a.Release();
    EXPECT_EQ(g.Value(), 1);
  }
  EXPECT_EQ(g.Value(), 0);
}

TEST(Metrics, CountsFromManyThreadsWhileScrapesReadRisingCounters) {
  Metrics m;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&m, &done, t] {
      for (int i = 0; i < kEach; ++i) {
        m.TasksBegun().Increment();
        m.StoreRows(StoreKind::kMysql, "t" + std::to_string(t % 2)).created.Increment();
        GaugeHold hold(m.StoreJobsQueued());
      }
      done.fetch_add(1);
    });
  }
  double last_begun = 0;
  double last_rows = 0;
  while (done.load() < kThreads) {
    Samples s = Scrape(m);
    double begun = SampleOf(s, "trawlmate_tasks_begun_total");
    double rows = SumOf(s, "trawlmate_store_rows_created_total");
    EXPECT_GE(begun, last_begun);
    EXPECT_GE(rows, last_rows);
    last_begun = begun;
    last_rows = rows;
  }
  for (auto& t : counters) t.join();
  Samples s = Scrape(m);
  EXPECT_EQ(SampleOf(s, "trawlmate_tasks_begun_total"), kThreads * kEach);
  EXPECT_EQ(SumOf(s, "trawlmate_store_rows_created_total"), kThreads * kEach);
  EXPECT_EQ(SampleOf(s, "trawlmate_store_jobs_queued"), 0);
}

TEST(Metrics, GlobalIsOneRegistry) {
  Metrics& a = Global();
  Metrics& b = Global();
  EXPECT_EQ(&a, &b);
  const double before = a.TasksFailed().Value();
  b.TasksFailed().Increment();
  EXPECT_EQ(a.TasksFailed().Value(), before + 1);
}

}  // namespace
}  // namespace trawlmate::client::metrics

// The service's metrics as a scraper reads them: GET /metrics on the statistics listener of the
// built service, while real runs crawl the demo site into the MariaDB fixture. The counters must
// agree with what the runs themselves report, every scrape must be valid text that promtool
// accepts, and scrapes must answer while runs are in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixture_service.h"
#include "spider_engine/task/engine_env.h"
#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/prom_text.h"
#include "support/service_process.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

constexpr int kRunRequestLimitMs = 10 * 60 * 1000;

// What the answers of synchronous runs report, added up per table.
struct Reported {
  std::map<std::string, int64_t> created, updated, failed;

  void Add(const Value& resp) {
    ASSERT_TRUE(resp["results"].is_array()) << resp.dump();
    for (const Value& r : resp["results"]) {
      const std::string table = r["table_name"].get<std::string>();
      created[table] += r["success_create_count"].get<int64_t>();
      updated[table] += r["success_update_count"].get<int64_t>();
      for (const char* list : {"failed_create_uniq_ids", "failed_update_uniq_ids"}) {
        if (r[list].is_array()) failed[table] += static_cast<int64_t>(r[list].size());
      }
    }
  }
};

std::string RowSeries(const char* what, const std::string& table) {
  return std::string("trawlmate_store_rows_") + what + "_total{store=\"mysql\",table=\"" + table +
         "\"}";
}

// Counters, histogram counts and sums: what may never go down between two scrapes.
bool Rises(const std::string& series) {
  std::string name = SeriesName(series);
  for (const char* suffix : {"_total", "_count", "_sum", "_bucket"}) {
    std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      return true;
    }
  }
  return false;
}

class MetricsE2e : public FixtureServiceTest {
 protected:
  static void SetUpTestSuite() { StartService(); }

  static std::string ScrapeText() {
    HttpAnswer a = HttpGet(service_->stats_port(), "/metrics");
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return a.body;
  }
  static Samples Scrape() {
    std::string text = ScrapeText();
    auto parsed = ParsePromText(text);
    EXPECT_TRUE(parsed.ok()) << parsed.err.message() << "\n" << text;
    return parsed.value;
  }
  static void ExpectPromtoolAccepts(const std::string& text) {
    TempDir dir;
    const std::string path = dir.path() + "/metrics.txt";
    std::ofstream(path, std::ios::binary) << text;
    std::string out;
    EXPECT_EQ(RunCommand("promtool check metrics < '" + path + "' 2>&1", &out), 0) << out << "\n"
                                                                                   << text;
  }

  static Value Json(const HttpAnswer& a) {
    auto v = ParseJson(a.body, false);
    EXPECT_TRUE(v.ok()) << a.status << " " << a.error << " " << a.body;
    return v.ok() ? v.value : Value();
  }
  static HttpAnswer SyncRun(const std::string& target) {
    return HttpRequest(service_->port(), "GET", target, {}, "", kRunRequestLimitMs);
  }
  // The finished-run records of the dashboard, by tag.
  static std::map<std::string, Value> Finished() {
    std::map<std::string, Value> out;
    Value finished = Json(HttpGet(service_->port(), "/dash_finish"));
    if (finished.contains("tasks") && finished["tasks"].is_array()) {
      for (const Value& t : finished["tasks"]) out[t["tag"].get<std::string>()] = t;
    }
    return out;
  }
  // Waits until `n` runs are listed as finished.
  static std::map<std::string, Value> AwaitFinished(size_t n) {
    std::map<std::string, Value> f;
    AwaitWhileServing([&] {
      f = Finished();
      return f.size() >= n;
    });
    return f;
  }
  // Waits until the series reads `want`.
  static void AwaitSample(const std::string& series, double want) {
    AwaitWhileServing([&] { return SampleOf(Scrape(), series) == want; });
  }

  // The counters that follow a set of finished runs: rows per table as the runs answered, and
  // tasks as their finished records count them.
  static void ExpectCountsOf(const Samples& s, const Reported& reported,
                             const std::map<std::string, Value>& finished) {
    for (const auto& [table, n] : reported.created) {
      EXPECT_EQ(SampleOf(s, RowSeries("created", table)), n) << table;
      EXPECT_EQ(SampleOf(s, RowSeries("updated", table)), reported.updated.at(table)) << table;
      EXPECT_EQ(SampleOf(s, RowSeries("failed", table)),
                reported.failed.contains(table) ? reported.failed.at(table) : 0)
          << table;
    }
    int64_t tasks = 0, done = 0, failed = 0;
    for (const auto& [tag, record] : finished) {
      tasks += record["task_count"].get<int64_t>();
      done += record["finish_task_count"].get<int64_t>();
      failed += record["err_task_count"].get<int64_t>();
    }
    EXPECT_GT(tasks, 0);
    EXPECT_EQ(SampleOf(s, "trawlmate_tasks_begun_total"), tasks);
    EXPECT_EQ(SampleOf(s, "trawlmate_tasks_finished_total"), done);
    EXPECT_EQ(SampleOf(s, "trawlmate_tasks_failed_total"), failed);
    // Every normal task runs in a tab of its own and navigates at least once.
    EXPECT_EQ(SampleOf(s, "trawlmate_tab_lifetime_seconds_count"), tasks);
    EXPECT_GE(SampleOf(s, "trawlmate_navigation_seconds_count"), tasks);
    // Nothing of the finished runs is left running or queued.
    EXPECT_EQ(SampleOf(s, "trawlmate_browsers_running"), 0);
    EXPECT_EQ(SampleOf(s, "trawlmate_store_jobs_queued"), 0);
  }

  // What every run of the suite answered so far.
  static Reported reported_;
};
Reported MetricsE2e::reported_;

// The tests share the service and build on each other's runs, in the order written.

TEST_F(MetricsE2e, ASyncRunIsCountedAsItReportsItself) {
  const std::string fresh = ScrapeText();
  ExpectPromtoolAccepts(fresh);
  Samples before = ParsePromText(fresh).value;
  EXPECT_EQ(SumOf(before, "trawlmate_runs_started_total"), 0);
  EXPECT_EQ(SumOf(before, "trawlmate_tasks_begun_total"), 0);

  HttpAnswer a = SyncRun("/task?task_id=1&biz_id=1&pool_size=2");
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  reported_.Add(Json(a));
  EXPECT_GT(reported_.created["film_info"], 0) << a.body;
  auto finished = AwaitFinished(1);
  ASSERT_EQ(finished.size(), 1u);

  const std::string text = ScrapeText();
  ExpectPromtoolAccepts(text);
  Samples s = ParsePromText(text).value;
  EXPECT_EQ(SampleOf(s, R"(trawlmate_runs_started_total{kind="task"})"), 1);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_runs_finished_total{kind="task"})"), 1);
  EXPECT_EQ(SumOf(s, "trawlmate_runs_started_total"), 1);
  EXPECT_EQ(SumOf(s, "trawlmate_runs_refused_total"), 0);
  ExpectCountsOf(s, reported_, finished);
}

TEST_F(MetricsE2e, DashboardListenersAreCountedPerStream) {
  const std::string series = R"(trawlmate_websocket_listeners{stream="progress"})";
  EXPECT_EQ(SampleOf(Scrape(), series), 0);
  {
    WsClient ws(service_->port());
    ASSERT_TRUE(ws.connected());
    ASSERT_NE(ws.Handshake("/task_progress").find(" 101 "), std::string::npos);
    // The first heartbeat comes after the connection is counted.
    ASSERT_EQ(ws.Frame().first, 1);
    EXPECT_EQ(SampleOf(Scrape(), series), 1);
    EXPECT_EQ(SampleOf(Scrape(), R"(trawlmate_websocket_listeners{stream="taskErr"})"), 0);
  }
  // The server notices the closed peer at a later heartbeat.
  AwaitSample(series, 0);
}

TEST_F(MetricsE2e, ScrapesDuringParallelRunsParseRiseAndAnswer) {
  // A run of the same biz id as before gets a new tag once the clock has left that run's second.
  {
    auto finished = Finished();
    for (const auto& [tag, record] : finished) AfterSecond(StartSecond(tag));
  }
  Samples last = Scrape();
  // Three runs of different pages, and once they are under way a duplicate of the third, which
  // is refused while that run is current (should the duplicate come first, the third is refused
  // instead; either way one of the two is).
  std::atomic<int> running{4};
  std::vector<HttpAnswer> answers(4);
  std::vector<std::thread> runs;
  auto start = [&](int i, int biz) {
    runs.emplace_back([&answers, &running, i, biz] {
      answers[i] = SyncRun("/task?task_id=1&biz_id=" + std::to_string(biz) + "&pool_size=1");
      running.fetch_sub(1);
    });
  };
  for (int i = 0; i < 3; ++i) start(i, i + 1);
  int scrapes = 0;
  int scrapes_during_runs = 0;
  std::string during_text;
  bool duplicate_sent = false;
  while (running.load() > (duplicate_sent ? 0 : 1)) {
    HttpAnswer a = HttpGet(service_->stats_port(), "/metrics");
    EXPECT_EQ(a.status, 200) << a.error;
    auto parsed = ParsePromText(a.body);
    EXPECT_TRUE(parsed.ok()) << parsed.err.message() << "\n" << a.body;
    if (a.status != 200 || !parsed.ok()) break;
    const Samples& s = parsed.value;
    for (const auto& [series, value] : last) {
      if (!Rises(series)) continue;
      EXPECT_TRUE(s.contains(series)) << series;
      if (s.contains(series)) {
        EXPECT_GE(s.at(series), value) << series;
      }
    }
    // Runs that the scrape itself shows started and not finished: it answered in their midst.
    if (SumOf(s, "trawlmate_runs_started_total") > SumOf(s, "trawlmate_runs_finished_total")) {
      if (++scrapes_during_runs == 1) during_text = a.body;
      if (!duplicate_sent) {
        duplicate_sent = true;
        start(3, 3);
      }
    }
    ++scrapes;
    last = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!duplicate_sent) {
    duplicate_sent = true;
    start(3, 3);
  }
  for (auto& t : runs) t.join();
  EXPECT_GT(scrapes_during_runs, 0) << scrapes << " scrapes";
  if (!during_text.empty()) ExpectPromtoolAccepts(during_text);

  // Every run of the suite, the first test's included, adds up.
  int ran = 0;
  int refused = 0;
  for (const HttpAnswer& a : answers) {
    if (a.status == 400) {
      ++refused;
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.error << a.body;
    ++ran;
    reported_.Add(Json(a));
  }
  EXPECT_EQ(refused, 1);
  auto finished = AwaitFinished(1 + ran);
  ASSERT_EQ(finished.size(), 1u + ran);
  const std::string text = ScrapeText();
  ExpectPromtoolAccepts(text);
  Samples s = ParsePromText(text).value;
  EXPECT_EQ(SampleOf(s, R"(trawlmate_runs_started_total{kind="task"})"), 1 + ran);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_runs_finished_total{kind="task"})"), 1 + ran);
  EXPECT_EQ(SampleOf(s, R"(trawlmate_runs_refused_total{kind="task"})"), refused);
  ExpectCountsOf(s, reported_, finished);
}

}  // namespace
}  // namespace trawlmate::testing

// Steering runs of the built service over HTTP, as an operator would: a stop in the middle of a
// long page range and in the middle of a long pause between pages, a pause that lets every
// browser of the run go and a resume that ends with the same rows as a run left alone, the
// refusals and repeats of the steering routes, and a service stopped with runs in progress.
// Pages come from the fixture site, each after a delay, so that a run is still working when it
// is steered; its request log shows which pages were ever asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "client/db.h"
#include "fixture_service.h"
#include "spider_engine/task/engine_env.h"
#include "support/demo_site_env.h"
#include "support/fixture_site.h"
#include "support/http_client.h"
#include "support/prom_text.h"
#include "support/service_process.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

using namespace std::chrono_literals;

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

// Only a run that hangs gets near this; it keeps such a run from hanging the test.
constexpr int kHangLimitMs = 10 * 60 * 1000;
constexpr int kPages = 40;
constexpr int kPageDelayMs = 700;
constexpr int kPageTask = 9401;  // pages appended to the URL, one row each

// The fixture site's pages: /p1.html .. /pN.html, each naming its number.
FixtureSite::StaticPages Pages() {
  FixtureSite::StaticPages pages;
  for (int i = 1; i <= kPages; ++i) {
    pages["/p" + std::to_string(i) + ".html"] =
        "<html><body><h1 id=\"n\">" + std::to_string(i) + "</h1></body></html>";
  }
  return pages;
}

// The definition of the page task against the site at `port`.
std::string PageDefinition(int port) {
  Value def = {
      {"task_id", kPageTask},
      {"task_type", 1},
      {"describe", "Steering: one delayed page, one row"},
      {"biz_id", "1"},
      {"url", "http://127.0.0.1:" + std::to_string(port) + "/delay/" +
                  std::to_string(kPageDelayMs) + "/p$biz_id.html"},
      {"user_actions",
       Value::array({{{"exact", "field"},
                      {"table_name", "steer_page"},
                      {"field_name", "page"},
                      {"sel_key", "document.querySelector('#n').textContent.trim()"}},
                     {{"exact", "field"},
                      {"table_name", "steer_page"},
                      {"field_name", "label"},
                      {"sel_key", "'page ' + document.querySelector('#n').textContent.trim()"}}})},
      {"data_store_conf",
       {{"type", "store_as_mysql_table"},
        {"tables", Value::array({{{"table_name", "steer_page"},
                                  {"uniq_field", "page"},
                                  {"create_fields", Value::array({"page", "label"})},
                                  {"update_fields", Value::array({"label"})}}})}}}};
  return def.dump(2);
}

Value Json(const HttpAnswer& a) {
  auto v = ParseJson(a.body, false);
  return v.ok() ? v.value : Value();
}

// The requests for each page number the site has had since `before`.
std::map<int, int> PageHits(const FixtureSite& site, const std::map<std::string, int>& before) {
  std::map<int, int> out;
  for (const auto& [path, n] : site.AllHits()) {
    int page = 0;
    auto was = before.find(path);
    const int since = n - (was == before.end() ? 0 : was->second);
    if (since > 0 && std::sscanf(path.c_str(), "/delay/%*d/p%d.html", &page) == 1) {
      out[page] = since;
    }
  }
  return out;
}

class Steering : public FixtureServiceTest {
 protected:
  static void SetUpTestSuite() {
    site_ = new FixtureSite(Pages());
    dir_ = new TempDir();
    std::ofstream(dir_->path() + "/steer_page.json") << PageDefinition(site_->port());
    StartService({{"TRAWLMATE_TASK_DIR", dir_->path()}});
    for (const char* sql :
         {"DROP TABLE IF EXISTS `steer_page`",
          "CREATE TABLE `steer_page` (`id` BIGINT NOT NULL AUTO_INCREMENT, `page` VARCHAR(16) NOT "
          "NULL, `label` VARCHAR(32), PRIMARY KEY (`id`), UNIQUE KEY `uk_page` (`page`)) "
          "ENGINE=InnoDB"}) {
      auto r = db_->Exec(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
    }
  }
  static void TearDownTestSuite() {
    FixtureServiceTest::TearDownTestSuite();
    delete site_;
    delete dir_;
  }
  void SetUp() override {
    auto r = db_->Exec("TRUNCATE TABLE `steer_page`");
    ASSERT_TRUE(r.ok()) << r.err.message();
    before_ = site_->AllHits();
  }

  // The page numbers asked for in this test.
  std::set<int> PagesAsked() const {
    std::set<int> out;
    for (const auto& [page, n] : PageHits(*site_, before_)) out.insert(page);
    return out;
  }

  static int64_t Rows(const std::string& table) {
    return testing::Rows("SELECT COUNT(*) FROM `" + table + "`", db_);
  }

  static HttpAnswer Steer(const std::string& route, const std::string& tag,
                          const std::string& extra = "") {
    return HttpRequest(port(), "POST", "/" + route + "?tag=" + QueryEscape(tag) + extra);
  }

  // The current run whose tag starts with `prefix`, once it is listed.
  static Value AwaitCurrent(const std::string& prefix,
                            const std::function<bool(const Value&)>& also = nullptr) {
    Value found;
    AwaitWhileServing([&] {
      Value current = Json(HttpGet(port(), "/dash_current"));
      if (!current.contains("tasks") || !current["tasks"].is_array()) return false;
      for (const Value& t : current["tasks"]) {
        if (t.value("tag", "").rfind(prefix, 0) == 0 && (!also || also(t))) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  static double Metric(const std::string& name) {
    auto samples = ParsePromText(HttpGet(service_->stats_port(), "/metrics").body);
    return samples.ok() ? SumOf(samples.value, name) : -1;
  }

  static FixtureSite* site_;
  static TempDir* dir_;
  std::map<std::string, int> before_;  // the site's requests before the test
};
FixtureSite* Steering::site_ = nullptr;
TempDir* Steering::dir_ = nullptr;

// A stop in the middle of a long range: the request answers with what was stored and says the run
// was stopped; no page is asked for after the stop but those already under way; MariaDB holds
// exactly the rows the answer reports; the archive says stopped.
TEST_F(Steering, StopDuringALongRangeKeepsWhatWasDone) {
  HttpAnswer run;
  std::thread request([&] {
    run = HttpRequest(port(), "GET",
                      "/page_task?task_id=9401&page_start=1&limit=" + std::to_string(kPages) +
                          "&pool_size=2",
                      {}, "", kHangLimitMs);
  });
  const std::string tag = AwaitCurrent("pt_id_9401_1_" + std::to_string(kPages) + "_")["tag"].get<std::string>();
  AwaitWhileServing([&] { return PagesAsked().size() >= 4; });

  const auto stopAt = std::chrono::steady_clock::now();
  HttpAnswer stop = Steer("stop_task", tag, "&grace=5");
  const size_t askedAtStop = PagesAsked().size();
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(Json(stop), (Value{{"tag", tag}, {"state", "stopping"}}));
  // Asked again while it stops: harmless, same answer.
  EXPECT_EQ(Json(Steer("stop_task", tag)), (Value{{"tag", tag}, {"state", "stopping"}}));
  EXPECT_EQ(Json(Steer("resume_task", tag))["state"], "stopping") << "a stop is final";
  request.join();
  std::printf("[ measured ] the run ended %.1f s after its stop (grace 5 s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count());

  ASSERT_EQ(run.status, 200) << run.error << run.body;
  Value resp = Json(run);
  int64_t created = 0;
  for (const Value& r : resp["results"]) created += r.value("success_create_count", int64_t{0});
  EXPECT_EQ(Rows("steer_page"), created) << run.body;
  EXPECT_GE(created, 2) << run.body;
  EXPECT_LT(created, kPages) << run.body;
  EXPECT_NE(run.body.find("the run was stopped by request"), std::string::npos) << run.body;

  // Pages in flight at the stop (one per worker) may still be asked for; nothing else.
  const std::set<int> asked = PagesAsked();
  EXPECT_LE(asked.size(), askedAtStop + 2);
  Value record = AwaitFinished(tag);
  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(record["finish_task_count"].get<int>() + record["stopped_task_count"].get<int>(),
            record["task_count"].get<int>())
      << record.dump();
  EXPECT_LE(static_cast<size_t>(record["finish_task_count"].get<int>()), asked.size());
  EXPECT_EQ(Steer("stop_task", tag).status, 404) << "a finished run is not steered";
  EXPECT_GE(Metric("trawlmate_runs_stopped_total"), 1);
}

// An asynchronous run waiting out a pause of ten minutes between pages ends at once when stopped.
TEST_F(Steering, StopEndsALongPauseBetweenPages) {
  HttpAnswer a = HttpGet(port(), "/async_page_task?task_id=9401&page_start=1&limit=3&pool_size=1"
                                 "&page_wait_time=600");
  ASSERT_EQ(a.status, 200) << a.body;
  // The first page is done; the feed now waits ten minutes before the second.
  const std::string tag =
      AwaitCurrent("pt_id_9401_1_3_", [](const Value& t) {
        return t.value("finish_task_count", 0) == 1;
      })["tag"].get<std::string>();
  ASSERT_EQ(Steer("stop_task", tag).status, 200);
  Value record = AwaitFinished(tag);
  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(record["finish_task_count"], 1);
  EXPECT_EQ(PagesAsked(), (std::set<int>{1}));
}

// A paused run lets go of every browser once what was in flight is done; resumed, it ends with
// every page stored once, as a run left alone would.
TEST_F(Steering, PauseLetsTheBrowsersGoAndResumeFinishesTheRange) {
  constexpr int kRange = 10;
  HttpAnswer run;
  std::thread request([&] {
    run = HttpRequest(port(), "GET",
                      "/page_task?task_id=9401&page_start=1&limit=" + std::to_string(kRange) +
                          "&pool_size=2",
                      {}, "", kHangLimitMs);
  });
  const std::string tag =
      AwaitCurrent("pt_id_9401_1_10_", [](const Value& t) {
        return t.value("finish_task_count", 0) >= 2;
      })["tag"].get<std::string>();
  // What is in flight shows while the pages are slow to answer: the address and the step.
  const std::string pagePrefix =
      "http://127.0.0.1:" + std::to_string(site_->port()) + "/delay/700/p";
  Value inFlight = AwaitCurrent(tag, [&](const Value& t) {
    const Value& list = t.value("in_flight", Value::array());
    return !list.empty() && list[0].value("step", "") == "url";
  })["in_flight"][0];
  EXPECT_EQ(inFlight.value("address", "").rfind(pagePrefix, 0), 0u) << inFlight.dump();
  EXPECT_GE(inFlight.value("seconds", -1), inFlight.value("step_seconds", -1)) << inFlight.dump();
  HttpAnswer pause = Steer("pause_task", tag);
  ASSERT_EQ(pause.status, 200) << pause.body;
  EXPECT_EQ(Json(pause)["state"], "paused");
  EXPECT_EQ(Json(Steer("pause_task", tag))["state"], "paused") << "a repeated pause";
  AwaitCurrent(tag, [](const Value& t) { return t.value("state", "") == "paused"; });
  AwaitWhileServing([&] { return Metric("trawlmate_browsers_running") == 0; });
  const size_t askedWhilePaused = PagesAsked().size();
  EXPECT_LT(askedWhilePaused, static_cast<size_t>(kRange));
  // Nothing in flight and nothing reported while paused, yet the run's time counts on.
  const std::string costTime = AwaitCurrent(tag, [](const Value& t) {
    return t.value("in_flight", Value::array()).empty();
  })["cost_time"].get<std::string>();
  AwaitCurrent(tag, [&](const Value& t) { return t.value("cost_time", "") != costTime; });

  EXPECT_EQ(Json(Steer("resume_task", tag))["state"], "running");
  request.join();
  ASSERT_EQ(run.status, 200) << run.error << run.body;
  EXPECT_EQ(Rows("steer_page"), kRange);
  EXPECT_TRUE(Json(run)["task_errs"].is_null()) << run.body;
  Value record = AwaitFinished(tag);
  EXPECT_EQ(record["state"], "finished");
  EXPECT_EQ(record["task_count"], kRange);
  EXPECT_EQ(record["finish_task_count"], kRange);
  EXPECT_EQ(record["stopped_task_count"], 0);
  for (const auto& [page, n] : PageHits(*site_, before_)) EXPECT_EQ(n, 1) << "page " << page;
  EXPECT_EQ(PagesAsked().size(), static_cast<size_t>(kRange));
}

// In-place paging keeps one tab for its pages: paused between two pages it gives the tab back,
// and resumed it opens the list anew in a new tab and turns to the page it had reached.
TEST_F(Steering, PausedInPlacePagingResumesWhereItWas) {
  // Three seconds between pages leaves time to pause before the second.
  HttpAnswer a = HttpGet(port(), "/async_page_task?task_id=31&page_start=1&limit=3&pool_size=1"
                                 "&page_wait_time=3");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string tag = AwaitCurrent("pt_id_31_1_3_")["tag"].get<std::string>();
  ASSERT_EQ(Steer("pause_task", tag).status, 200);
  AwaitWhileServing([&] { return Metric("trawlmate_browsers_running") == 0; });
  ASSERT_EQ(Steer("resume_task", tag).status, 200);
  Value record = AwaitFinished(tag);
  EXPECT_EQ(record["state"], "finished");
  EXPECT_EQ(record["err_task_count"], 0) << record.dump();
  EXPECT_EQ(Rows("lottery_draw"), 25);
}

TEST_F(Steering, RefusalsOfTheRoutes) {
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/stop_task?tag=pt_id_1_1_1_1", 404},  // no such run
      {"/pause_task?tag=", 400},
      {"/resume_task", 400},
      {"/stop_task?tag=x&grace=301", 400},
      {"/stop_task?tag=x&grace=-1", 400},
      {"/stop_task?tag=x&grace=ten", 400},
  };
  for (const Case& c : cases) {
    HttpAnswer a = HttpRequest(port(), "POST", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_FALSE(a.body.empty()) << c.target;
  }
}

// SIGTERM with runs in progress: the service ends on its own, leaves no part of a file in its
// result folders, and the runs it could finish in time are written whole.
TEST(ServiceStop, EndsWithRunsInProgressAndLeavesNoPartOfAFile) {
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"MYSQL_DSN", FixtureDsn()}};
  opts.unset_env = {"CHROME_PATH"};
  ServiceProcess service(opts);
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  // A book run and a workbook run, both of pages with long pauses between them.
  ASSERT_EQ(HttpGet(service.port(), "/async_page_task?task_id=21&page_start=1&limit=3&pool_size=1"
                                    "&page_wait_time=600")
                .status,
            200);
  ASSERT_EQ(HttpRequest(service.port(), "POST", "/async_no_limt_page_task",
                        {{"Content-Type", "application/json"}},
                        R"({"task_id":41,"biz_ids":"http://127.0.0.1:18088/novel/book/5001/","page_wait_time":600,"time_out":10})")
                .status,
            200);
  std::thread sync([&] {
    (void)HttpRequest(service.port(), "GET", "/page_task?task_id=1&page_start=1&limit=3",
                      {}, "", kHangLimitMs);
  });
  // Every run has begun, and the workbook run has rows: its list page and a few films are done.
  const auto underWay = [&] {
    Value current = Json(HttpGet(service.port(), "/dash_current"));
    int begun = 0;
    bool rows = false;
    if (current.contains("tasks") && current["tasks"].is_array()) {
      for (const Value& t : current["tasks"]) {
        begun += t.value("finish_task_count", 0) > 0;
        rows = rows || (t.value("tag", "").rfind("pt_id_21_", 0) == 0 &&
                        t.value("finish_task_count", 0) >= 4);
      }
    }
    return begun == 3 && rows;
  };
  for (int i = 0; i < 6000 && !underWay(); ++i) std::this_thread::sleep_for(50ms);

  const auto signalled = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  std::optional<int> status = service.Wait(std::chrono::milliseconds(kHangLimitMs));
  sync.join();
  ASSERT_TRUE(status.has_value()) << "the service did not end";
  EXPECT_EQ(*status, 0) << service.Stderr();
  std::printf("[ measured ] the service ended %.1f s after SIGTERM\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
  // The stopped workbook run wrote what it had, whole: the workbook opens in a real reader.
  int workbooks = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(service.workdir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part")) << entry.path();
    if (name.ends_with(".xlsx")) {
      ++workbooks;
      std::string out;
      EXPECT_EQ(RunCommand("/usr/bin/python3 '" + SourceDir() + "/tests/dal/read_xlsx.py' '" +
                               entry.path().string() + "' 2>&1",
                           &out),
                0)
          << out;
    }
  }
  EXPECT_EQ(workbooks, 1);
}

}  // namespace
}  // namespace trawlmate::testing

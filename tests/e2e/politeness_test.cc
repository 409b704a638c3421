// Manners on the open web, seen from the site: a generated manual (index, sections, entries)
// crawled through the API with folder definitions into the MariaDB fixture, the site counting
// what reaches it. The service runs with at most two page loads per host and a user agent of its
// own; each test serves its own site, so each has a host of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/db.h"
#include "fixture_service.h"
#include "support/fixture_site.h"
#include "support/http_client.h"
#include "support/manual_site.h"
#include "support/prom_text.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSections = 4;
constexpr int kEntriesPerSection = 6;
constexpr int kHostLimit = 2;
constexpr const char* kUserAgent = "PoliteTestBot/1.0 (+https://example.test/bot)";
// Only a run that hangs gets near this.
constexpr int kHangLimitMs = 10 * 60 * 1000;
// The definitions of the manual under ids 100 higher with robots.txt obeyed.
constexpr int kRobotsIds = 100;

Value Json(const HttpAnswer& a) {
  auto v = ParseJson(a.body, false);
  return v.ok() ? v.value : Value();
}

class Politeness : public FixtureServiceTest {
 protected:
  static void SetUpTestSuite() {
    // The manual's definitions, and copies of the tree's three that obey robots.txt.
    dir_ = new TempDir();
    const std::string src = SourceDir() + "/tests/fixtures/manual_task_dir/";
    for (const char* name : {"manual_index", "manual_section", "manual_entry", "manual_chain"}) {
      std::filesystem::copy_file(src + name + ".json", dir_->path() + "/" + name + ".json");
      if (std::string(name) == "manual_chain") continue;
      Value def = ParseJson(ReadFileText(src + name + ".json"), false).value;
      def["task_id"] = def["task_id"].get<int64_t>() + kRobotsIds;
      def["obey_robots"] = true;
      for (Value& step : def["user_actions"]) {
        for (Value& prop : step["properties"]) {
          if (prop.contains("sub_task")) {
            prop["sub_task"]["task_id"] = prop["sub_task"]["task_id"].get<int64_t>() + kRobotsIds;
          }
        }
      }
      std::ofstream(dir_->path() + "/" + name + "_robots.json") << def.dump(2);
    }
    StartService({{"TRAWLMATE_TASK_DIR", dir_->path()},
                  {"TRAWLMATE_HOST_CONCURRENCY", std::to_string(kHostLimit)},
                  {"TRAWLMATE_USER_AGENT", kUserAgent}});
    for (const char* sql : kManualTables) {
      auto r = db_->Exec(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
    }
  }
  static void TearDownTestSuite() {
    FixtureServiceTest::TearDownTestSuite();
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    for (const char* sql : {"TRUNCATE TABLE `manual_section`", "TRUNCATE TABLE `manual_entry`"}) {
      ASSERT_TRUE(db_->Exec(sql).ok()) << sql;
    }
  }

  // The ids stored in `table`'s key column.
  static std::set<std::string> Ids(const std::string& table, const std::string& column) {
    std::set<std::string> out;
    auto r = db_->Query("SELECT `" + column + "` FROM `" + table + "`");
    EXPECT_TRUE(r.ok()) << r.err.message();
    if (r.ok()) {
      for (const auto& row : r.value.rows) out.insert(row[0] ? *row[0] : "<null>");
    }
    return out;
  }

  // The tree of the manual from its index, answered once everything is stored.
  static Value CrawlTree(const FixtureSite& site, int taskId) {
    HttpAnswer a = HttpRequest(port(), "GET",
                               "/task?task_id=" + std::to_string(taskId) + "&pool_size=10&biz_id=" +
                                   QueryEscape(site.Url("/index.html#top")),
                               {}, "", kHangLimitMs);
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    return Json(a);
  }

  // The finished run whose tag starts with `prefix` (each test's site has a port of its own, so
  // the biz id in the tag tells its runs apart); null when none ends before the hang limit.
  static Value FinishedRun(const std::string& prefix) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangLimitMs);
    Value found;
    AwaitWhileServing([&] {
      Value finished = Json(HttpGet(port(), "/dash_finish"));
      if (finished.contains("tasks") && finished["tasks"].is_array()) {
        for (const Value& t : finished["tasks"]) {
          if (t.value("tag", "").rfind(prefix, 0) == 0) found = t;
        }
      }
      return found.is_object() || std::chrono::steady_clock::now() >= limit;
    });
    return found;
  }

  // The texts of the run's feed that hold `part`.
  static std::vector<std::string> Feed(const Value& run, const std::string& part) {
    std::vector<std::string> out;
    for (const Value& e : run.value("err_logs", Value::array())) {
      std::string text = e.value("err_msg", "");
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

  static Samples Metrics() {
    auto s = ParsePromText(HttpGet(service_->stats_port(), "/metrics").body);
    EXPECT_TRUE(s.ok()) << s.err.message();
    return s.ok() ? s.value : Samples();
  }

  static std::set<std::string> AllEntries(const ManualSite& truth) {
    std::set<std::string> ids;
    for (const auto& e : truth.entries) ids.insert(e.id);
    return ids;
  }

  static TempDir* dir_;
};

TempDir* Politeness::dir_ = nullptr;

TEST_F(Politeness, PageLoadsOfOneHostStayWithinItsLimitOverAllRuns) {
  const ManualSite truth = GenerateManualSite(kSections, kEntriesPerSection, 8);
  FixtureSite site(truth.pages);
  // Slow answers, so that loads beyond the limit would overlap at the site.
  site.SetPacing({.answerMs = 150});

  // A second run of the same host alongside: the tutorial along its next links.
  HttpAnswer chain = HttpRequest(
      port(), "POST", "/async_no_limt_page_task", {{"Content-Type", "application/json"}},
      Value{{"task_id", 9304}, {"biz_ids", site.Url("/chain/c01.html#start")}, {"time_out", 10}}
          .dump());
  ASSERT_EQ(chain.status, 200) << chain.error << chain.body;
  Value resp = CrawlTree(site, 9301);
  EXPECT_TRUE(resp["task_errs"].is_null()) << resp.dump();
  const Value chainRun = FinishedRun("nlpt_id_9304_bizId_" + site.Url("/chain/c01.html#start"));
  EXPECT_EQ(chainRun["finish_task_count"], 8) << chainRun.dump();

  std::set<std::string> sections;
  for (const auto& s : truth.sections) sections.insert(s.id);
  EXPECT_EQ(Ids("manual_section", "section_id"), sections);
  EXPECT_EQ(Ids("manual_entry", "entry_id"), AllEntries(truth));
  // Ten tabs and two runs, two page loads at a time.
  EXPECT_EQ(site.MostPagesAtOnce(), kHostLimit);
  for (const auto& r : site.PageRequests()) EXPECT_EQ(r.userAgent, kUserAgent) << r.path;
}

TEST_F(Politeness, A429WithRetryAfterIsWaitedOutWithoutFailingAnything) {
  const ManualSite truth = GenerateManualSite(kSections, kEntriesPerSection, 2);
  FixtureSite site(truth.pages);
  site.SetPacing({.throttleEvery = 5, .throttleStatus = 429, .retryAfter = "3"});
  const double backOffsBefore = SumOf(Metrics(), "trawlmate_host_backoffs_total");

  // The gauge of hosts in back-off, watched while the crawl runs.
  std::atomic<bool> crawling{true};
  std::atomic<double> mostInBackOff{0};
  std::thread watch([&] {
    while (crawling) {
      const double now = SumOf(Metrics(), "trawlmate_hosts_in_backoff");
      if (now > mostInBackOff) mostInBackOff = now;
      std::this_thread::sleep_for(100ms);
    }
  });
  Value resp = CrawlTree(site, 9301);
  crawling = false;
  watch.join();

  EXPECT_TRUE(resp["task_errs"].is_null()) << resp.dump();
  EXPECT_EQ(Ids("manual_entry", "entry_id"), AllEntries(truth));
  EXPECT_EQ(Ids("manual_section", "section_id").size(), static_cast<size_t>(kSections));

  const auto requests = site.PageRequests();
  std::vector<std::chrono::steady_clock::time_point> throttled;
  for (const auto& r : requests) {
    if (r.status == 429) throttled.push_back(r.at);
  }
  ASSERT_GE(throttled.size(), 5u);
  // No page load starts during a back-off. A load let in before the 429 had reached the
  // browser may still arrive just after it.
  for (auto t : throttled) {
    for (const auto& r : requests) {
      EXPECT_FALSE(r.at >= t + 250ms && r.at < t + 3s)
          << r.path << " came "
          << std::chrono::duration_cast<std::chrono::milliseconds>(r.at - t).count()
          << " ms into a back-off of 3 s";
    }
  }

  const Value run = FinishedRun("t_id_9301_" + site.Url("/index.html#top"));
  EXPECT_EQ(run["err_task_count"], 0) << run.dump();
  EXPECT_EQ(Feed(run, "back-off").size(), throttled.size()) << run.dump();
  EXPECT_EQ(SumOf(Metrics(), "trawlmate_host_backoffs_total") - backOffsBefore,
            static_cast<double>(throttled.size()));
  EXPECT_GE(mostInBackOff.load(), 1.0);
}

TEST_F(Politeness, RobotsTxtSkipsExactlyTheDisallowedPages) {
  ManualSite truth = GenerateManualSite(kSections, kEntriesPerSection, 2);
  // Our group wins over "*"; the longest rule decides within it.
  truth.pages["/robots.txt"] =
      "User-agent: *\n"
      "Disallow: /\n"
      "\n"
      "User-agent: PoliteTestBot\n"
      "Allow: /\n"
      "Disallow: /mod/s01\n"
      "Allow: /mod/s01e02.html\n"
      "Disallow: /sec/s02.html$\n";
  FixtureSite site(truth.pages);
  const double skippedBefore = SumOf(Metrics(), "trawlmate_robots_disallowed_total");

  Value resp = CrawlTree(site, 9301 + kRobotsIds);
  EXPECT_TRUE(resp["task_errs"].is_null()) << resp.dump();

  // Section s02 is never opened, so its entries are never reached; of s01's only e02 is allowed.
  std::set<std::string> stored;
  for (const auto& s : truth.sections) {
    for (size_t i : s.entries) {
      const auto& e = truth.entries[i];
      const bool allowed = s.id != "s02" && (s.id != "s01" || e.id == "s01e02");
      if (allowed) stored.insert(e.id);
      if (s.id == "s01" && !allowed) {
        EXPECT_EQ(site.Hits(e.path), 0) << e.path;
      }
    }
  }
  EXPECT_EQ(site.Hits("/sec/s02.html"), 0);
  EXPECT_EQ(Ids("manual_entry", "entry_id"), stored);
  EXPECT_EQ(Ids("manual_section", "section_id"), (std::set<std::string>{"s01", "s03", "s04"}));

  // Skipped, not failed: one record each on the feed, counted.
  const Value run = FinishedRun("t_id_9401_" + site.Url("/index.html#top"));
  EXPECT_EQ(run["err_task_count"], 0) << run.dump();
  const size_t skipped = kEntriesPerSection - 1 + 1;  // five entries of s01, section s02
  EXPECT_EQ(Feed(run, "disallowed by robots.txt").size(), skipped) << run.dump();
  EXPECT_EQ(SumOf(Metrics(), "trawlmate_robots_disallowed_total") - skippedBefore,
            static_cast<double>(skipped));
  // Read once for the whole run, under our user agent.
  EXPECT_EQ(site.RobotsAgents(), std::vector<std::string>{kUserAgent});
}

}  // namespace
}  // namespace trawlmate::testing

// Runs shared by several service processes through Redis: the film crawl of the demo site
// started on one process is worked on by all of them; a worker killed mid-run loses nothing, a
// lost Redis fails the run with its unfinished executions counted, a dead coordinator's run is
// marked failed by the others, and a service that cannot reach Redis does not start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/db.h"
#include "client/redis.h"
#include "demo_site.h"
#include "spider_engine/task/engine_env.h"
#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/redis_env.h"
#include "support/service_process.h"
#include "support/store_helpers.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

using namespace std::chrono_literals;
using client::redis::Connection;
using client::redis::Reply;

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

constexpr int kRunRequestLimitMs = 10 * 60 * 1000;
constexpr int kListPages = 3;
constexpr int kFilms = kListPages * demo_site::kFilmsPerPage;
constexpr int kSources = kFilms * demo_site::kFilmDownloadsPerFilm;

class Distributed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cfg = client::ParseDsn(FixtureDsn());
    ASSERT_TRUE(cfg.ok()) << cfg.err.message();
    db_ = new client::DB(cfg.value);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    ApplySchema(db_);
    ASSERT_TRUE(redis_.started());
    auto c = Connection::Open(redis_.url(), 5s);
    ASSERT_TRUE(c.ok()) << c.err.message();
    redis_conn_ = std::move(c.value);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& s : services_) {
        std::fprintf(stderr, "---- service %d stderr ----\n%s\n", s->pid(), s->Stderr().c_str());
      }
    }
  }

  // `n` services on the test's Redis; a lease of three seconds, so a dead worker's executions
  // are taken over soon.
  void StartServices(int n) {
    for (int i = 0; i < n; ++i) {
      ServiceOptions opts;
      opts.args = {"docker"};
      opts.env = {{"MYSQL_DSN", FixtureDsn()},
                  {"TRAWLMATE_REDIS_URL", redis_.url()},
                  {"TRAWLMATE_REDIS_LEASE", "3"},
                  {"TRAWLMATE_BROWSER_MODE", "shared"}};
      opts.unset_env = {"CHROME_PATH"};
      services_.push_back(std::make_unique<ServiceProcess>(std::move(opts)));
    }
    for (auto& s : services_) ASSERT_TRUE(s->WaitReady()) << s->Stderr();
  }

  Reply Redis(const std::vector<std::string>& args) {
    auto r = redis_conn_->Command(args);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.ok() ? r.value : Reply();
  }

  // Polls `done` every 10 ms until it holds or `limit` has passed (a bound for a hanging run
  // only); whether it held.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = 60s) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::vector<std::string> ListedRuns() {
    std::vector<std::string> ids;
    for (const Reply& r : Redis({"SMEMBERS", "trawlmate:runs"}).elements) ids.push_back(r.str);
    return ids;
  }

  // The one run listed in Redis, waited for.
  std::string ListedRun() {
    if (Eventually([&] { return !ListedRuns().empty(); }, 20s)) return ListedRuns()[0];
    ADD_FAILURE() << "no run was listed";
    return "";
  }

  static std::string Key(const std::string& run, const char* part) {
    return "trawlmate:run:{" + run + "}:" + part;
  }

  // The ids of the executions of `run` that the worker of process `pid` holds.
  std::vector<std::string> HeldBy(const std::string& run, pid_t pid) {
    const std::string mark = ":" + std::to_string(pid) + ":";
    std::vector<std::string> ids;
    Reply pending = Redis({"XPENDING", Key(run, "work"), "workers", "-", "+", "1000"});
    for (const Reply& e : pending.elements) {
      if (e.elements.size() == 4 && e.elements[1].str.find(mark) != std::string::npos) {
        ids.push_back(e.elements[0].str);
      }
    }
    return ids;
  }

  // Kills `service` while its worker holds executions of `run` (stopped first, so it cannot
  // finish them between the look and the kill); the executions it held.
  std::vector<std::string> KillHolding(const std::string& run, ServiceProcess& service) {
    for (int i = 0; i < 2000; ++i) {
      service.Signal(SIGSTOP);
      std::vector<std::string> held = HeldBy(run, service.pid());
      if (!held.empty()) {
        service.Signal(SIGKILL);
        return held;
      }
      service.Signal(SIGCONT);
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the worker never held an execution";
    return {};
  }

  int64_t Count(const std::string& run, const char* field) {
    Reply r = Redis({"HGET", Key(run, "count"), field});
    return r.nil() ? -1 : std::stoll(r.str);
  }

  static client::DB* db_;
  ThrowawayRedis redis_;
  std::unique_ptr<Connection> redis_conn_;
  std::vector<std::unique_ptr<ServiceProcess>> services_;
};

client::DB* Distributed::db_ = nullptr;

const std::string kFilmRun = "/page_task?task_id=1&page_start=1&limit=" +
                             std::to_string(kListPages) + "&pool_size=2";

// The film crawl started on the first of three processes while the second is killed holding an
// execution: every row is in MariaDB exactly once, every execution is acknowledged, and the run's
// keys are left to expire.
TEST_F(Distributed, AKilledWorkersExecutionsAreRedoneAndEveryRowIsStoredOnce) {
  StartServices(3);
  HttpAnswer answer;
  std::thread request([&] { answer = HttpRequest(services_[0]->port(), "GET", kFilmRun, {}, "", kRunRequestLimitMs); });
  const std::string run = ListedRun();
  const std::vector<std::string> held = KillHolding(run, *services_[1]);
  request.join();

  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_EQ(answer.body.find("task_errs\":[{"), std::string::npos) << answer.body;
  // Rows a killed worker stored before it died are stored again as updates.
  auto resp = ParseJson(answer.body, false);
  ASSERT_TRUE(resp.ok());
  for (const Value& table : resp.value["results"]) {
    const int64_t rows = table["table_name"] == "film_info" ? kFilms : kSources;
    EXPECT_LE(table["success_create_count"].get<int64_t>(), rows) << table;
    EXPECT_EQ(table["success_create_count"].get<int64_t>() +
                  table["success_update_count"].get<int64_t>(),
              table["count"].get<int64_t>())
        << table;
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_info", db_), kFilms);
  EXPECT_EQ(Rows("SELECT COUNT(DISTINCT film_id) FROM film_info", db_), kFilms);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source", db_), kSources);
  const int executions = kListPages + kFilms + kSources;
  EXPECT_EQ(Count(run, "added"), executions);
  EXPECT_EQ(Count(run, "acked"), executions);
  // What the killed worker held was taken over and acknowledged by the others.
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(Redis({"XPENDING", Key(run, "work"), "workers"}).elements[0].integer, 0);
  EXPECT_TRUE(ListedRuns().empty());
  const int64_t ttl = Redis({"TTL", Key(run, "count")}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 24 * 3600);
}

// Redis stops mid-run: the run ends with its unfinished executions counted as failed, and it
// reports no more stored than MariaDB holds.
TEST_F(Distributed, LosingRedisFailsTheRunWithCountedErrors) {
  StartServices(2);
  HttpAnswer answer;
  std::thread request([&] { answer = HttpRequest(services_[0]->port(), "GET", kFilmRun, {}, "", kRunRequestLimitMs); });
  const std::string run = ListedRun();
  Eventually([&] { return Count(run, "acked") >= 3; });
  ASSERT_GE(Count(run, "acked"), 3);
  redis_conn_.reset();
  ASSERT_TRUE(redis_.Stop());
  request.join();

  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_NE(answer.body.find("the run lost Redis"), std::string::npos) << answer.body;
  auto resp = ParseJson(answer.body, false);
  ASSERT_TRUE(resp.ok());
  for (const Value& table : resp.value["results"]) {
    const std::string name = table["table_name"].get<std::string>();
    EXPECT_LE(table["success_create_count"].get<int64_t>(),
              Rows("SELECT COUNT(*) FROM `" + name + "`", db_))
        << name;
  }
}

// The coordinator is killed mid-run: the other process sees its heartbeat gone, marks the run
// failed and takes it off the list.
TEST_F(Distributed, ADeadCoordinatorsRunIsMarkedFailed) {
  StartServices(2);
  HttpAnswer accepted = HttpGet(services_[0]->port(), "/async_page_task?task_id=1&page_start=1&limit=" +
                                                          std::to_string(kListPages));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string run = ListedRun();
  services_[0]->Signal(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Redis({"GET", Key(run, "state")}).str == "failed"; }));
  EXPECT_TRUE(ListedRuns().empty());
  EXPECT_EQ(HttpGet(services_[1]->port(), "/ping").status, 200);
}

// Pages fed with a pause between them longer than the heartbeat's life: the coordinator beats on
// while it feeds, so the other process never takes the run for dead, and the run completes.
TEST_F(Distributed, ACoordinatorFeedingPagesSlowlyStaysAlive) {
  StartServices(2);
  HttpAnswer accepted = HttpGet(services_[0]->port(),
                                "/async_page_task?task_id=1&page_start=1&limit=2&page_wait_time=12");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string run = ListedRun();
  // Done once the run is off the list.
  Eventually([&] { return ListedRuns().empty(); }, 600s);
  EXPECT_TRUE(ListedRuns().empty());
  EXPECT_TRUE(Redis({"GET", Key(run, "state")}).nil());
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source", db_),
            2 * demo_site::kFilmsPerPage * demo_site::kFilmDownloadsPerFilm);
}

// Paging loops and attachment stores across two processes: the lottery's in-place paging (one
// loop, its draws stored in MySQL by whichever process ran them) and a book's next-link paging into
// an EPUB book that the coordinator writes from the rows the other process sends it.
TEST_F(Distributed, PagingLoopsAndBooksRunAcrossProcesses) {
  StartServices(2);
  HttpAnswer lottery = HttpRequest(services_[0]->port(), "GET",
                                   "/page_task?task_id=31&page_start=1&limit=" +
                                       std::to_string(demo_site::kLotteryPages),
                                   {}, "", kRunRequestLimitMs);
  ASSERT_EQ(lottery.status, 200) << lottery.body;
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lottery_draw", db_), demo_site::kLotteryDraws);

  const demo_site::BookSite& site = demo_site::BookSites()[0];  // three chapter-list pages
  ASSERT_GT(site.pages(), 1);
  const std::string book = "http://127.0.0.1:18088/" + site.prefix + "/book/" +
                           std::to_string(site.book_id) + "/";
  HttpAnswer accepted =
      HttpRequest(services_[0]->port(), "POST", "/async_no_limt_page_task",
                  {{"Content-Type", "application/json"}},
                  R"({"task_id":41,"biz_ids":")" + book + R"(","time_out":10})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The book shows under its name only once written whole.
  const std::string path = services_[0]->workdir() + "/epub/" +
                           demo_site::NovelBook(site.prefix, site.book_id).title + ".epub";
  Eventually([&] { return std::filesystem::exists(path); }, 300s);
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::string pages = EpubPagesText(path);
  ASSERT_FALSE(pages.empty());
  for (int chapter = 1; chapter <= site.chapters; ++chapter) {
    EXPECT_NE(pages.find(demo_site::ChapterTitle(chapter)), std::string::npos) << chapter;
  }
}

// A stop asked of a worker process reaches every process of the run: the coordinator's request
// answers with the run stopped, every execution taken from the stream (dropped ones included) is
// acknowledged, nothing stays pending, and the run is off the list.
TEST_F(Distributed, AStopAskedOfAWorkerEndsTheRunEverywhere) {
  StartServices(3);
  HttpAnswer answer;
  std::thread request([&] {
    answer = HttpRequest(services_[0]->port(), "GET",
                         "/page_task?task_id=1&page_start=1&limit=" + std::to_string(kListPages) +
                             "&pool_size=1",
                         {}, "", kRunRequestLimitMs);
  });
  const std::string run = ListedRun();
  ASSERT_TRUE(Eventually([&] { return Count(run, "acked") >= 3; }));
  const std::string tag = Redis({"HGET", Key(run, "meta"), "tag"}).str;
  HttpAnswer stop = HttpRequest(services_[2]->port(), "POST", "/stop_task?tag=" + QueryEscape(tag));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_NE(stop.body.find("\"stopping\""), std::string::npos) << stop.body;
  request.join();

  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_NE(answer.body.find("the run was stopped by request"), std::string::npos) << answer.body;
  EXPECT_LT(Rows("SELECT COUNT(*) FROM film_source", db_), kSources);
  EXPECT_EQ(Count(run, "added"), Count(run, "acked"));
  EXPECT_EQ(Redis({"XPENDING", Key(run, "work"), "workers"}).elements[0].integer, 0);
  EXPECT_TRUE(ListedRuns().empty());
  EXPECT_EQ(Redis({"GET", Key(run, "steer")}).str.rfind("stopping", 0), 0u);
  EXPECT_GT(Redis({"TTL", Key(run, "steer")}).integer, 0);
  // Every process has let the run go: none of them knows the tag any more.
  for (auto& s : services_) {
    EXPECT_TRUE(Eventually([&] {
      return HttpRequest(s->port(), "POST", "/pause_task?tag=" + QueryEscape(tag)).status == 404;
    }));
  }
}

// "distributed=false" keeps a run in the process that accepted it: nothing of it is in Redis.
TEST_F(Distributed, ARunCanStayLocal) {
  StartServices(1);
  HttpAnswer answer = HttpRequest(services_[0]->port(), "GET",
                                  "/page_task?task_id=1&page_start=1&limit=1&distributed=false", {},
                                  "", kRunRequestLimitMs);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source", db_),
            demo_site::kFilmsPerPage * demo_site::kFilmDownloadsPerFilm);
  EXPECT_TRUE(Redis({"KEYS", "trawlmate:run:*"}).elements.empty());
}

TEST_F(Distributed, TheServiceDoesNotStartWithoutItsRedis) {
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"TRAWLMATE_REDIS_URL", "redis://:secret@127.0.0.1:" + std::to_string(FreePort())}};
  ServiceProcess service(std::move(opts));
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Stderr().find("cannot reach Redis at redis://:***@127.0.0.1:"), std::string::npos)
      << service.Stderr();
  EXPECT_EQ(service.Stderr().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace trawlmate::testing

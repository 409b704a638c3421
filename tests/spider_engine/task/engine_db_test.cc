// Whole runs of the shipped definitions on the demo site into the MariaDB fixture: the film tree
// over two list pages (and again, as updates), the lottery with in-place paging, the novel with
// next-URL paging over two biz ids and over a range of pages, a run with one worker, a run on a
// frontier and a tab source of the test's own, and a database that stops mid-run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/browser_test_env.h"
#include "client/db.h"
#include "dal/specific_table/impl/service_impl.h"
#include "demo_site.h"
#include "engine_env.h"
#include "global_var/settings.h"
#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

using EngineDb = EngineDbTest;

namespace run = spider_engine::task::run;
namespace model = spider_engine::task::model;

// What the test's own frontier saw: the number of every execution pushed, and how often each one
// was taken by a worker.
struct FrontierRecord {
  std::mutex mu;
  std::vector<int32_t> pushed;
  std::map<int32_t, int> taken;
  int loops = 0;
};

// A frontier of the test's own: a plain queue served by its own threads, recording every push and
// every take.
class RecordingFrontier : public run::Frontier {
 public:
  RecordingFrontier(int workers, std::shared_ptr<FrontierRecord> record)
      : record_(std::move(record)),
        offered_(spider_engine::chrome_action::model::result::NewSubTaskDeqResult()) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~RecordingFrontier() override { Stop(); }

  void Start(Jobs jobs) override { jobs_run_ = std::move(jobs); }
  int32_t Begin() override { return ++begun_; }
  int32_t Finish() override { return ++finished_; }
  int32_t Begun() const override { return begun_; }
  int32_t Finished() const override { return finished_; }
  void Push(model::SpiderTaskPtr task, std::function<void()> after) override {
    const int32_t n = Begin();
    jobs_run_.begun(*task, n);
    {
      std::lock_guard lock(record_->mu);
      record_->pushed.push_back(n);
    }
    queue(Job{std::move(task), n, std::move(after), std::nullopt});
  }
  void PushLoop(model::PagingLoop loop) override {
    {
      std::lock_guard lock(record_->mu);
      ++record_->loops;
    }
    queue(Job{nullptr, 0, nullptr, std::move(loop)});
  }
  Error Drain() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return outstanding_ == 0; });
    return Error();
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::shared_ptr<run::SubTaskDeqResult>& Offered() const override { return offered_; }

 private:
  struct Job {
    model::SpiderTaskPtr task;
    int32_t n = 0;
    std::function<void()> after;
    std::optional<model::PagingLoop> loop;
  };
  void queue(Job job) {
    std::lock_guard lock(mu_);
    ++outstanding_;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.task) {
        {
          std::lock_guard lock(record_->mu);
          ++record_->taken[job.n];
        }
        jobs_run_.execute(*job.task, job.n);
        job.task.reset();
      } else {
        jobs_run_.runLoop(*job.loop);
      }
      if (job.after) job.after();
      std::lock_guard lock(mu_);
      --outstanding_;
      cv_.notify_all();
    }
  }

  std::shared_ptr<FrontierRecord> record_;
  std::shared_ptr<run::SubTaskDeqResult> offered_;
  Jobs jobs_run_;
  std::atomic<int32_t> begun_{0}, finished_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int outstanding_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is in place
};

// A tab source of the test's own: every tab from one launcher, counted out and back.
struct TabCounts {
  std::atomic<int> taken{0}, given{0}, launchers{0};
};
class CountingTabSource : public run::TabSource {
 public:
  CountingTabSource(const utils::ContextPtr& ctx, std::shared_ptr<TabCounts> counts)
      : counts_(std::move(counts)), launcher_(spider_engine::browser::Browser::NewBrowser(ctx)) {
    ++counts_->launchers;
  }
  std::unique_ptr<spider_engine::browser::BrowserTab> Take(utils::clock::Duration timeout) override {
    ++counts_->taken;
    return launcher_->NewTabWithTimeout(utils::clock::Scaled(timeout));
  }
  void Give(spider_engine::browser::BrowserTab& tab) override {
    ++counts_->given;
    tab.ContextCancel();
  }
  void Idle() override { launcher_->ReleaseShared(); }
  void Close() override { launcher_->ContextCancel(); }

 private:
  std::shared_ptr<TabCounts> counts_;
  std::shared_ptr<spider_engine::browser::Browser> launcher_;
};

// The film tree runs the same on a frontier and a tab source that are not the engine's own:
// every execution pushed is taken exactly once, and every tab comes from the one launcher and
// goes back to it.
TEST_F(EngineDb, ACrawlRunsOnAFrontierAndATabSourceOfItsOwn) {
  auto record = std::make_shared<FrontierRecord>();
  auto tabs = std::make_shared<TabCounts>();
  EngineRun run("t_id_1_1_parts", 3, "", spider_engine::task::model::kDefaultMergeRows, nullptr,
                [&](spider_engine::task::Engine& engine) {
                  engine.NewFrontier = [record](const std::string&, int workers) {
                    return std::make_unique<RecordingFrontier>(workers, record);
                  };
                  engine.NewTabSource = [tabs](const utils::ContextPtr& ctx) {
                    return std::make_unique<CountingTabSource>(ctx, tabs);
                  };
                });
  run.pool().SubmitNormalTask(1, "1");
  auto s = run.Finish();

  const int films = demo_site::kFilmsPerPage;
  const int executions = 1 + films + films * demo_site::kFilmDownloadsPerFilm;
  EXPECT_EQ(s.begun, executions);
  EXPECT_TRUE(s.errorTasks.empty());
  EXPECT_EQ(s.tables["film_info"].SuccessCreate, films);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_info"), films);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source"), films * demo_site::kFilmDownloadsPerFilm);

  std::lock_guard lock(record->mu);
  EXPECT_EQ(record->pushed.size(), static_cast<size_t>(executions));
  EXPECT_EQ(record->loops, 0);
  for (int32_t n : record->pushed) EXPECT_EQ(record->taken[n], 1) << "execution " << n;
  EXPECT_EQ(record->taken.size(), record->pushed.size());
  EXPECT_EQ(tabs->launchers, 1);
  EXPECT_EQ(tabs->taken, executions);
  EXPECT_EQ(tabs->given, executions);
}

TEST_F(EngineDb, FilmTreeOverTwoListPagesThenAgainAsUpdates) {
  const int films = 2 * demo_site::kFilmsPerPage;
  const int sources = films * demo_site::kFilmDownloadsPerFilm;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EngineRun run("pt_id_1_1_2_" + std::to_string(round));
    run.pool().SubmitPageTask(1, 1, 2, 0);
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 2 + films + sources);
    EXPECT_TRUE(s.taskErrs.empty()) << s.taskErrs[0].ErrMsg;
    EXPECT_TRUE(s.errorTasks.empty());
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_info"), films);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source"), sources);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source WHERE magnet LIKE 'magnet:?xt=urn:btih:%'"),
              sources);
    EXPECT_EQ(
        Rows("SELECT COUNT(*) FROM film_source WHERE torrent_magnet LIKE 'magnet:?xt=urn:btih:%'"),
        sources);
    auto& info = s.tables["film_info"];
    auto& source = s.tables["film_source"];
    if (round == 0) {
      EXPECT_EQ(info.SuccessCreate, films);
      EXPECT_EQ(source.SuccessCreate, sources);
      EXPECT_EQ(info.NeedUpdate + source.NeedUpdate, 0);
    } else {
      EXPECT_EQ(info.NeedCreate + source.NeedCreate, 0);
      EXPECT_EQ(info.NeedUpdate, films);
      EXPECT_EQ(source.NeedUpdate, sources);
    }
    // The list pages are pages of a run by URL appending; the others are detail pages.
    ASSERT_FALSE(s.newTasks.empty());
    EXPECT_EQ(s.newTasks[0].TaskId, 1);
    EXPECT_NE(s.newTasks[0].Json.find(R"("page_type":"目录页-静态分页")"), std::string::npos)
        << s.newTasks[0].Json;
    EXPECT_NE(s.newTasks[0].Json.find(R"("url":"http://127.0.0.1:18088/film/list/1.html")"),
              std::string::npos)
        << s.newTasks[0].Json;
  }
}

TEST_F(EngineDb, OneWorkerRunsChildrenAfterTheirParentOneAtATime) {
  EngineRun run("t_id_1_1_size1", 1);
  run.pool().SubmitNormalTask(1, "1");
  auto s = run.Finish();
  std::vector<int64_t> order;
  for (const auto& f : s.finishTasks) order.push_back(f.TaskId);
  std::vector<int64_t> want = {1};
  want.insert(want.end(), demo_site::kFilmsPerPage, 2);
  want.insert(want.end(), demo_site::kFilmsPerPage * demo_site::kFilmDownloadsPerFilm, 3);
  EXPECT_EQ(order, want);
  // One at a time: every execution finished before the next one began.
  for (size_t i = 0; i < s.finishTasks.size(); ++i)
    EXPECT_EQ(s.finishTasks[i].FinishCount, static_cast<int>(i + 1));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_info"), s.tables["film_info"].SuccessCreate);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM film_source"), s.tables["film_source"].SuccessCreate);
}

TEST_F(EngineDb, LotteryTurnsPagesInPlace) {
  EngineRun run("pt_id_31_1_5");
  run.pool().SubmitPageTask(31, 1, 5, 0);  // page 4 does not exist: the loop stops there
  auto s = run.Finish();
  const int pages = demo_site::kLotteryPages + 1;
  EXPECT_EQ(s.begun, pages + demo_site::kLotteryDraws);
  EXPECT_TRUE(s.errorTasks.empty()) << s.errorTasks[0].ErrorMsg;
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM lottery_draw"), demo_site::kLotteryDraws);
  auto& draws = s.tables["lottery_draw"];
  EXPECT_EQ(draws.SuccessCreate, demo_site::kLotteryDraws);
  // The list and the draw pages write the same rows: the later writer updates.
  EXPECT_EQ(draws.NeedCreate + draws.NeedUpdate, 2 * demo_site::kLotteryDraws);
  int listPages = 0;
  for (const auto& n : s.newTasks) {
    if (n.TaskId != 31) continue;
    ++listPages;
    EXPECT_EQ(n.BizId, "ssq");
    EXPECT_NE(n.Json.find(R"("page":")" + n.CurrentBizId + "\""), std::string::npos) << n.Json;
    EXPECT_NE(n.Json.find(R"("page_type":"目录页-动态分页")"), std::string::npos) << n.Json;
  }
  EXPECT_EQ(listPages, pages);
}

TEST_F(EngineDb, NovelOpenEndedOverTwoBizIds) {
  const int books = 2;
  for (int b = 0; b < books; ++b) {
    std::string bizId =
        kDemo + "/novel/book/" + std::to_string(demo_site::kNovelFirstBookId + b) + "/";
    EngineRun run("nlpt_id_52_bizId_" + std::to_string(b));
    run.pool().SubmitNoLimitPageTask(52, bizId, 0, 60);
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 3 + demo_site::kNovelChapters);
    EXPECT_TRUE(s.errorTasks.empty());
    EXPECT_EQ(s.tables["book_chapter"].SuccessCreate, demo_site::kNovelChapters);
    EXPECT_EQ(s.tables["book_article"].SuccessCreate, demo_site::kNovelChapters);
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_chapter"), books * demo_site::kNovelChapters);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_article"), books * demo_site::kNovelChapters);
  EXPECT_EQ(Rows("SELECT COUNT(DISTINCT book_name) FROM book_chapter"), books);
}

TEST_F(EngineDb, NovelRangeRunStopsAtTheEndOfTheRange) {
  // The book's chapter list has three pages; a range of two, with a pause between them, stops
  // after the second although it has a next page.
  const int pages = 2;
  EngineRun run("pt_id_52_1_2");
  run.pool().SubmitPageTask(52, 1, pages, 1);
  auto s = run.Finish();
  const int chapters = pages * demo_site::kNovelChaptersPerPage;
  EXPECT_EQ(s.begun, pages + chapters);
  EXPECT_TRUE(s.errorTasks.empty());
  std::vector<std::string> listPages;
  for (const auto& n : s.newTasks) {
    if (n.TaskId != 52) continue;
    listPages.push_back(n.CurrentBizId);
    EXPECT_NE(n.Json.find(R"("page_type":"目录页-静态分页")"), std::string::npos) << n.Json;
  }
  EXPECT_EQ(listPages, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s.tables["book_chapter"].SuccessCreate, chapters);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_chapter"), chapters);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM book_article"), chapters);
}


TEST_F(EngineDb, DatabaseStoppedMidRun) {
  TempDir dir;
  const std::string script = SourceDir() + "/scripts/mariadb.sh";
  const std::string port = std::to_string(FreePort());
  const std::string data = dir.path() + "/db";
  std::string out;
  ASSERT_EQ(RunCommand("bash " + script + " start " + data + " " + port + " 2>&1", &out), 0) << out;
  struct Stop {
    std::string cmd;
    ~Stop() { RunCommand(cmd); }
  } stopAtEnd{"bash " + script + " stop " + data + " " + port};
  auto cfg = client::ParseDsn("root:@tcp(127.0.0.1:" + port + ")/trawlmate_test?timeout=2");
  ASSERT_TRUE(cfg.ok());
  client::DB db(cfg.value);
  ApplySchema(&db);
  dal::specific_table::impl::ServiceImpl store(&db);

  // Every storing execution is stored at once, so the stop falls between two stores.
  EngineRun run("t_id_1_1_dbstop", 2, "", 1, &store);
  run.pool().SubmitNormalTask(1, "1");
  ASSERT_TRUE(run.results().WaitFor([](const auto& s) { return s.storeResultDeltas >= 1; }));
  ASSERT_EQ(RunCommand(stopAtEnd.cmd), 0);
  auto s = run.Finish();
  // The stopped server was adopted by this process (a subreaper for the browsers): reap it. The
  // run's browsers are all gone and reaped by now.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const int stores = demo_site::kFilmsPerPage * (1 + demo_site::kFilmDownloadsPerFilm);
  EXPECT_EQ(s.begun, 1 + stores);
  EXPECT_EQ(s.storeResultDeltas, stores);
  EXPECT_TRUE(s.errorTasks.empty());  // a failed store fails no page
  ASSERT_FALSE(s.taskErrs.empty());
  for (const auto& e : s.taskErrs) EXPECT_NE(e.BizId, "") << e.ErrMsg;
  EXPECT_LT(s.tables["film_info"].SuccessCreate + s.tables["film_source"].SuccessCreate, stores);
}

}  // namespace
}  // namespace trawlmate::testing

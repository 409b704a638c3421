// Whole runs on the demo site that need no database: the books with next-URL paging (an EPUB
// book and a text book, chapters in reading order), and the faults a run must survive: a missing
// or unusable child definition, a terminating keyword, a task that aborts, a browser that cannot
// start, a page that never loads and a run time-out that expires mid-page; the ends of
// open-ended paging that would otherwise go on for ever, and of paging whose run ends during the
// pause between pages.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/process_table.h"
#include "support/browser_test_env.h"
#include "demo_site.h"
#include "engine_env.h"
#include "client/metrics.h"
#include "global_var/settings.h"
#include "support/demo_site_env.h"
#include "support/fixture_site.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

// The test's own definitions, next to the shipped ones.
std::map<std::string, std::string> TestDefinitions() {
  std::map<std::string, std::string> d;
  // The book of 41 again, stored by 142 into a text book.
  d["141.json"] = R"js({"task_id":141,"task_type":2,"biz_id":"","url":"$biz_id",
    "user_actions":[
      {"exact":"field","field_name":"title","sel_key":"document.querySelector('#info h1').textContent.trim()","table_name":"overview"},
      {"exact":"list","module_name":"chapters","length_key":"document.querySelectorAll('#list dl dd a').length",
       "properties":[{"field_name":"chapter_url","sel_key":"document.querySelectorAll('#list dl dd a')[$index].href",
                      "sub_task":{"task_id":142}}]}],
    "turn_page":{"type":"static_page_get_next_url",
      "get_next_page_url_js":"(() => { const a = document.querySelector('.page-nav a.next'); return a ? a.href : ''; })()"}})js";
  d["142.json"] = R"js({"task_id":142,"task_type":0,"url":"$biz_id",
    "user_actions":[
      {"exact":"field","field_name":"chapter_name","sel_key":"document.querySelector('.bookname h1').textContent.trim()","table_name":"chapter"},
      {"exact":"field","field_name":"content","sel_key":"[...document.querySelectorAll('#content p')].map(p => p.textContent.trim()).join('\\n')","table_name":"chapter"}],
    "data_store_conf":{"type":"store_as_txt_table","tables":[
      {"table_name":"chapter","uniq_field":"chapter_name","create_fields":["chapter_name","content"]},
      {"table_name":"overview","uniq_field":"title","create_fields":["title"]}]}})js";
  // A film list whose films lead to a definition that does not exist (999) and to one of a kind
  // the engine does not run (903).
  const std::string listOf =
      R"js({"task_id":%ID%,"task_type":0,"url":"http://127.0.0.1:18088/film/list/$biz_id.html",
    "user_actions":[{"exact":"list","module_name":"films","length_key":"document.querySelectorAll('ul.film-list li.film-item').length",
      "properties":[{"field_name":"detail_id",
        "sel_key":"document.querySelectorAll('ul.film-list li.film-item a.film-link')[$index].getAttribute('href')",
        "optimizers":[{"optimizer":"regex","represent":"[\\d]{3,7}"}],"sub_task":{"task_id":%CHILD%}}]}]})js";
  auto list = [&](const std::string& id, const std::string& child) {
    std::string s = listOf;
    s.replace(s.find("%ID%"), 4, id);
    s.replace(s.find("%CHILD%"), 7, child);
    return s;
  };
  d["901.json"] = list("901", "999");
  d["902.json"] = list("902", "903");
  // A film list whose films are read by 912, storing nothing.
  d["911.json"] = list("911", "912");
  d["912.json"] =
      R"js({"task_id":912,"task_type":0,"url":"http://127.0.0.1:18088/film/detail/$biz_id.html",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}]})js";
  d["903.json"] =
      R"js({"task_id":903,"task_type":5,"url":"http://127.0.0.1:18088/film/detail/$biz_id.html",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}]})js";
  // The download page without the login cookies: the page says "请先登录", a terminating keyword.
  d["904.json"] =
      R"js({"task_id":904,"task_type":0,"url":"http://127.0.0.1:18088/film/download/$biz_id.html",
    "user_actions":[{"exact":"field","field_name":"title","sel_key":"document.body.textContent.trim()","table_name":"film_source",
      "value_checks":[{"value_check":"keyword","keyword":"请先登录","terminate":true}]}],
    "data_store_conf":{"type":"store_as_excel_table","tables":[
      {"table_name":"film_source","uniq_field":"title","create_fields":["title"]}]}})js";
  // A detail page with a field that is never there.
  d["905.json"] =
      R"js({"task_id":905,"task_type":0,"url":"http://127.0.0.1:18088/film/detail/$biz_id.html",
    "user_actions":[{"exact":"field","field_name":"nothing","sel_key":"1","check_key":"false","table_name":"t"}]})js";
  // The lottery list turned in place, whose turn to page 2 never ends.
  d["907.json"] =
      R"js({"task_id":907,"task_type":2,"url":"http://127.0.0.1:18088/lottery/$biz_id.html",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}],
    "turn_page":{"type":"single_page_turn",
      "check_and_turn_target_page_js":"(async () => { if ($target_page === 1) return true; await new Promise(() => {}); })()"}})js";
  // Next-URL paging over the fixture page whose next link is the page itself (908), and over the
  // same page under a new query each time, so that the next link is always new (909).
  const std::string paging =
      R"js({"task_id":%ID%,"task_type":2,"biz_id":"","url":"$biz_id",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}],
    "turn_page":{"type":"static_page_get_next_url","get_next_page_url_js":"%NEXT%"}})js";
  auto pagingBy = [&](const std::string& id, const std::string& next) {
    std::string s = paging;
    s.replace(s.find("%ID%"), 4, id);
    s.replace(s.find("%NEXT%"), 6, next);
    return s;
  };
  d["908.json"] = pagingBy("908", "document.querySelector('a.next').href");
  d["909.json"] = pagingBy(
      "909",
      "(() => { const u = new URL(location.href); "
      "u.searchParams.set('n', String(Number(u.searchParams.get('n') || '1') + 1)); "
      "return u.href; })()");
  return d;
}

class EngineBrowser : public EngineTest {
 protected:
  static void SetUpTestSuite() { LoadDefinitions(TestDefinitions()); }
  void SetUp() override {
    EngineTest::SetUp();
    global_var::StoreExcelDir = dir_.path();
    global_var::StoreTxtDir = dir_.path();
    global_var::SetStoreEpubDir(dir_.path());
  }
  TempDir dir_;
};

// The XHTML documents of an EPUB, joined in archive order.
std::string XhtmlOf(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return "";
  std::string out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string name = st.name;
    if (name.size() < 6 || name.substr(name.size() - 6) != ".xhtml") continue;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out += data;
  }
  zip_close(za);
  return out;
}

// Positions of the chapter titles in `text`, which must all be there in reading order.
void ExpectChaptersInOrder(const std::string& text, int chapters) {
  size_t last = 0;
  for (int c = 1; c <= chapters; ++c) {
    size_t at = text.find(demo_site::ChapterTitle(c), last);
    ASSERT_NE(at, std::string::npos) << demo_site::ChapterTitle(c);
    last = at + 1;
  }
}

TEST_F(EngineBrowser, EpubBookByNextUrlPaging) {
  const auto& site = demo_site::BookSites()[0];
  const std::string book =
      kDemo + "/" + site.prefix + "/book/" + std::to_string(site.book_id) + "/";
  EngineRun run("nlpt_id_41", 5, "shuge_book");
  run.pool().SubmitNoLimitPageTask(41, book, 0, 60);
  auto s = run.Finish();
  EXPECT_EQ(s.begun, site.pages() + site.chapters);
  EXPECT_TRUE(s.errorTasks.empty());
  EXPECT_EQ(s.tables["chapter"].SuccessCreate, site.chapters);
  const std::string file = s.attachments["nlpt_id_41"];
  // A book with a title is named after it.
  ASSERT_EQ(file,
            dir_.path() + "/" + demo_site::NovelBook(site.prefix, site.book_id).title + ".epub");
  std::string out;
  EXPECT_EQ(RunCommand("java -jar /usr/share/java/epubcheck.jar '" + file + "' 2>&1", &out), 0)
      << out;
  ExpectChaptersInOrder(XhtmlOf(file), site.chapters);
  // The static pages report their page number.
  for (const auto& n : s.newTasks) {
    if (n.TaskId == 41) {
      EXPECT_NE(n.Json.find(R"("page_type":"目录页-静态分页")"), std::string::npos) << n.Json;
    }
  }
}

TEST_F(EngineBrowser, TextBookByNextUrlPaging) {
  const auto& site = demo_site::BookSites()[0];
  const std::string book =
      kDemo + "/" + site.prefix + "/book/" + std::to_string(site.book_id) + "/";
  EngineRun run("nlpt_id_141", 3, "shuge_text");
  run.pool().SubmitNoLimitPageTask(141, book, 0, 60);
  auto s = run.Finish();
  EXPECT_EQ(s.begun, site.pages() + site.chapters);
  EXPECT_EQ(s.tables["chapter"].SuccessCreate, site.chapters);
  const std::string file = s.attachments["nlpt_id_141"];
  ASSERT_EQ(file, dir_.path() + "/shuge_text.txt");
  std::string text = ReadFileText(file);
  EXPECT_EQ(text.rfind(demo_site::NovelBook(site.prefix, site.book_id).title, 0), 0u)
      << text.substr(0, 200);
  ExpectChaptersInOrder(text, site.chapters);
}

TEST_F(EngineBrowser, OpenEndedPagingEndsAtAVisitedPageAndAtTheMostPages) {
  FixtureSite site;
  const std::string page = site.Url("/paging/self.html");
  {
    EngineRun run("nlpt_id_908", 1);
    run.pool().SubmitNoLimitPageTask(908, page, 0, 60);
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 1);
    EXPECT_EQ(site.Hits("/paging/self.html"), 1);
  }
  const int64_t savedMaxPages = global_var::MaxPages;
  global_var::MaxPages = 3;
  {
    EngineRun run("nlpt_id_909", 1);
    run.pool().SubmitNoLimitPageTask(909, page + "?n=1", 0, 60);
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 3);
    EXPECT_EQ(site.Hits("/paging/self.html"), 1 + 3);
  }
  global_var::MaxPages = savedMaxPages;
}

// A run that ends during the pause between two pages ends its paging there: the next page is
// not begun only to fail on the ended run.
TEST_F(EngineBrowser, RunEndedDuringThePauseBetweenPagesBeginsNoFurtherPage) {
  FixtureSite site;
  LoadDefinitions({{"910.json", R"js({"task_id":910,"task_type":2,"biz_id":")js" +
                                    site.Url("/paging/self.html?n=1") + R"js(","url":"$biz_id",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}],
    "turn_page":{"type":"static_page_get_next_url","get_next_page_url_js":
      "(() => { const u = new URL(location.href); u.searchParams.set('n', String(Number(u.searchParams.get('n')) + 1)); return u.href; })()"}})js"}});
  auto results = std::make_shared<RecordingResultService>();
  auto parent = utils::Context::WithCancel(utils::Context::Background());
  const std::string tag = "pt_id_910";
  WatchRunTag(tag);
  auto pool = spider_engine::task::model::TaskPool::NewTaskPool(
      TestEngine(results), parent,
      {tag, 1, tag, "", "test run", spider_engine::task::model::kDefaultMergeRows});
  // A pause far longer than the test: only the end of the run cuts it short.
  pool->SubmitPageTask(910, 1, 3, 3600);
  ASSERT_TRUE(results->WaitFor([](const RecordingResultService::Snapshot& s) {
    return s.finished == 1;
  }));
  parent->Cancel();
  pool->Wait();
  auto s = results->Get();
  pool->Recycle();
  pool.reset();
  LoadDefinitions(TestDefinitions());
  EXPECT_EQ(s.begun, 1);
  EXPECT_EQ(s.finished, 1);
  EXPECT_TRUE(s.errorTasks.empty());
  EXPECT_EQ(site.Hits("/paging/self.html"), 1);
}

TEST_F(EngineBrowser, ChildrenThatCannotRun) {
  {
    EngineRun run("t_id_901");
    run.pool().SubmitNormalTask(901, "1");
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 1);
    ASSERT_EQ(s.taskErrs.size(), static_cast<size_t>(demo_site::kFilmsPerPage));
    for (const auto& e : s.taskErrs) {
      EXPECT_EQ(e.ErrMsg, "chromeActionService not exist, taskId:[999]");
      EXPECT_EQ(e.Depth, 2);
    }
    EXPECT_TRUE(s.errorTasks.empty());
  }
  {
    EngineRun run("t_id_902");
    run.pool().SubmitNormalTask(902, "1");
    auto s = run.Finish();
    EXPECT_EQ(s.begun, 1);  // children of a kind the engine does not run are skipped silently
    EXPECT_TRUE(s.taskErrs.empty());
  }
}

TEST_F(EngineBrowser, TerminatingKeywordFailsTheTaskAndStoresNothing) {
  EngineRun run("t_id_904");
  run.pool().SubmitNormalTask(904, "1001-1");
  auto s = run.Finish();
  EXPECT_EQ(s.begun, 1);
  ASSERT_EQ(s.valueChecks.size(), 1u);
  EXPECT_EQ(s.valueCheckTags[0], "taskId:904, bizId:1001-1, depth:1");
  ASSERT_EQ(s.errorTasks.size(), 1u);
  ASSERT_EQ(s.taskErrs.size(), 1u);
  EXPECT_EQ(s.storeResultDeltas, 0);
  EXPECT_EQ(s.attachments["t_id_904"], "");
}

TEST_F(EngineBrowser, TaskThatAbortsIsCountedAsAFailure) {
  EngineRun run("t_id_905");
  run.results().ThrowOnFieldNotExist();
  run.pool().SubmitNormalTask(905, std::to_string(demo_site::kFilmFirstId));
  auto s = run.Finish();
  EXPECT_EQ(s.begun, 1);
  ASSERT_EQ(s.finishTasks.size(), 1u);
  EXPECT_EQ(s.finishTasks[0].Progress, 100);
  ASSERT_EQ(s.errorTasks.size(), 1u);
  EXPECT_EQ(s.errorTasks[0].ErrorMsg,
            "[SpiderTask.Recover] error:[result service refused the record]");
  ASSERT_EQ(s.taskErrs.size(), 1u);
  EXPECT_EQ(s.taskErrs[0].ErrMsg, s.errorTasks[0].ErrorMsg);
}

TEST_F(EngineBrowser, BrowserThatCannotStart) {
  const std::string saved = global_var::ChromePath();
  global_var::SetChromePath("/nonexistent/chrome");
  utils::clock::SetTimeScaleForTest(0.001);  // the ten attempts' pauses
  EngineRun run("t_id_2_badchrome");
  global_var::SetChromePath(saved);
  run.pool().SubmitNormalTask(2, std::to_string(demo_site::kFilmFirstId));
  auto s = run.Finish();
  EXPECT_EQ(s.begun, 1);
  ASSERT_EQ(s.errorTasks.size(), 1u);
  EXPECT_EQ(s.taskErrs.size(), 1u);
}

TEST_F(EngineBrowser, PageThatNeverLoads) {
  FixtureSite site;
  LoadDefinitions({{"906.json", R"js({"task_id":906,"task_type":0,"url":")js" +
                                    site.Url("/hang?$biz_id") + R"js(",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.title","table_name":"t"}]})js"}});
  // The browser starts within 3 s and the first attempt's navigation gives up after 45 s; once
  // the page was asked for, the later attempts' limits and the pauses between them shrink.
  utils::clock::SetTimeScaleForTest(0.15);
  EngineRun run("t_id_906");
  run.pool().SubmitNormalTask(906, "x");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (site.Hits("/hang") == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  utils::clock::SetTimeScaleForTest(0.005);
  auto s = run.Finish();
  LoadDefinitions(TestDefinitions());
  EXPECT_EQ(s.begun, 1);
  ASSERT_EQ(s.errorTasks.size(), 1u);
  EXPECT_GE(site.Hits("/hang"), 1);
}

// A step whose script throws is tried again, and each retry shows as it happens: a record on the
// run's error feed (not an error of the run), the retries counter, and a cost time that moves.
// When the attempts run out the task fails as before. The page is asked for again by every
// attempt in the same tab, so a static server answers the later ones 304.
TEST_F(EngineBrowser, RetriesOfAThrowingStepShowAsTheyHappen) {
  FixtureSite site(FixtureSite::StaticPages{
      {"/p.html", "<html><head><title>P</title></head><body><div class=\"page\"><h1>P</h1></div></body></html>"}});
  LoadDefinitions({{"908.json", R"js({"task_id":908,"task_type":0,"url":")js" +
                                    site.Url("/p.html") + R"js(",
    "user_actions":[{"exact":"field","field_name":"t","sel_key":"document.querySelector('div.nosuch h1').textContent","table_name":"t"}]})js"}});
  auto& retries = client::metrics::Global().Retries();
  const double retriesBefore = retries.Value();
  EngineRun run("t_id_908");
  // Admitted as the services admit their runs, so the dashboard lists it as current.
  ASSERT_FALSE(run.results().SetTagStart("t_id_908", "t_id_908"));
  run.pool().SubmitNormalTask(908, "x");
  // The browser starts at the suite's scale; then the nine pauses (2555 s at least) shrink to
  // about 5 s.
  site.WaitForHits("/p.html", 1);
  utils::clock::SetTimeScaleForTest(0.002);

  // The run's card while the task retries. Ends also when the run ends without a retry record.
  auto card = [&](size_t retriesSeen) {
    EXPECT_TRUE(run.results().WaitFor([&](const RecordingResultService::Snapshot& s) {
      return s.retries.size() >= retriesSeen || s.finished > 0;
    }));
    ValueMap current = run.results().GetCurrentRootTaskData();
    if (!current.count("tasks") || !current["tasks"].is_array()) return Value();
    for (const Value& t : current["tasks"]) {
      if (t.value("tag", "") == "t_id_908") return t;
    }
    return Value();
  };
  const Value first = card(1);
  ASSERT_TRUE(first.is_object()) << "no retry was shown while the run was current";
  const Value third = card(3);
  ASSERT_TRUE(third.is_object()) << "the run ended before its third retry was shown";
  ASSERT_FALSE(first["err_logs"].empty());
  EXPECT_EQ(first["err_logs"][0].value("err_msg", "").rfind("retry 1/9 of task 908 : ", 0), 0u)
      << first["err_logs"].dump();
  EXPECT_EQ(first["err_count"], 0);
  EXPECT_EQ(first["err_task_count"], 0);
  auto cost = [](const Value& card) {
    auto d = utils::clock::ParseDuration(card.value("cost_time", ""));
    EXPECT_TRUE(d.ok()) << card.value("cost_time", "");
    return d.value;
  };
  // Brought up to date by each retry record, not frozen at the run's first report.
  EXPECT_GT(cost(third), cost(first));
  EXPECT_GE(cost(first), std::chrono::milliseconds(1));

  auto s = run.Finish();
  LoadDefinitions(TestDefinitions());
  EXPECT_EQ(s.begun, 1);
  ASSERT_EQ(s.retries.size(), 9u);
  std::set<std::string> numbers;
  for (const auto& r : s.retries) {
    EXPECT_EQ(r.TaskId, 908);
    EXPECT_EQ(r.BizId, "x");
    EXPECT_EQ(r.Depth, 1);
    // Every attempt met the script's own error: the page itself loaded each time.
    EXPECT_NE(r.ErrMsg.find("TypeError"), std::string::npos) << r.ErrMsg;
    numbers.insert(r.ErrMsg.substr(0, r.ErrMsg.find(" of task")));
  }
  EXPECT_EQ(numbers.size(), 9u);
  EXPECT_TRUE(numbers.count("retry 1/9") && numbers.count("retry 9/9"));
  EXPECT_EQ(retries.Value() - retriesBefore, 9);
  // The tenth failure fails the task visibly.
  ASSERT_EQ(s.errorTasks.size(), 1u);
  ASSERT_EQ(s.taskErrs.size(), 1u);
  EXPECT_NE(s.taskErrs[0].ErrMsg.find("TypeError"), std::string::npos) << s.taskErrs[0].ErrMsg;
  EXPECT_GE(site.NotModified("/p.html"), 1);
}

TEST_F(EngineBrowser, RunTimeOutExpiresMidPage) {
  utils::clock::SetTimeScaleForTest(0.1);  // the run's minute becomes 6 s
  EngineRun run("nlpt_id_907");
  run.pool().SubmitNoLimitPageTask(907, "ssq", 0, 1);
  auto s = run.Finish();
  EXPECT_GE(s.begun, 1);
  ASSERT_EQ(s.errorTasks.size(), 1u);  // the page the time-out caught; the loop stops there
  EXPECT_EQ(s.errorTasks[0].CurrentBizId, std::to_string(s.begun));
  EXPECT_NE(s.errorTasks[0].Json.find(R"("page_type":"动态分页")"), std::string::npos)
      << s.errorTasks[0].Json;
}

// The browser processes of this test now: the distinct marks (one per browser start) of the
// processes below this test's profile folder that are not zombies.
int BrowsersNow() {
  namespace proc = spider_engine::browser::proc;
  const std::string mark =
      std::string(spider_engine::browser::kProcessMarkEnv) + "=" + TestTmpDir() + "/";
  std::set<std::string> marks;
  proc::ForEach([&](const proc::Stat& st) {
    if (st.state == 'Z') return;
    std::string env = proc::ReadFile("/proc/" + std::to_string(st.pid) + "/environ");
    size_t at = env.find(mark);
    if (at != std::string::npos) marks.insert(env.substr(at, env.find('\0', at) - at));
  });
  return static_cast<int>(marks.size());
}

// Three runs of five workers under a ceiling of four browsers: never more than four run at once,
// the other tabs wait (the gauge shows them), and every run completes. A run in the shared mode
// holds one browser, so there the ceiling is two and the third run waits for one to end.
TEST_F(EngineBrowser, RunsShareTheCeilingOnBrowsers) {
  utils::OnExit restore{[saved = global_var::MaxBrowsers] { global_var::MaxBrowsers = saved; }};
  const int ceiling = global_var::DefaultBrowserMode() == global_var::BrowserMode::kShared ? 2 : 4;
  global_var::MaxBrowsers = ceiling;
  std::atomic<bool> over{false};
  std::atomic<int> most{0};
  std::atomic<double> mostWaiting{0};
  std::thread watch([&] {
    while (!over) {
      most = std::max(most.load(), BrowsersNow());
      mostWaiting =
          std::max(mostWaiting.load(), client::metrics::Global().BrowsersWaiting().Value());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::unique_ptr<EngineRun>> runs;
  for (int page = 1; page <= 3; ++page) {
    runs.push_back(std::make_unique<EngineRun>("t_id_911_" + std::to_string(page), 5));
  }
  std::vector<RecordingResultService::Snapshot> got(runs.size());
  std::vector<std::thread> finishers;
  for (size_t i = 0; i < runs.size(); ++i) {
    finishers.emplace_back([&, i] {
      runs[i]->pool().SubmitNormalTask(911, std::to_string(i + 1));
      got[i] = runs[i]->Finish();
    });
  }
  for (auto& t : finishers) t.join();
  over = true;
  watch.join();
  EXPECT_LE(most.load(), ceiling);
  EXPECT_GE(mostWaiting.load(), 1);
  for (const auto& s : got) {
    EXPECT_EQ(s.begun, 1 + demo_site::kFilmsPerPage);
    EXPECT_EQ(s.finished, s.begun);
    EXPECT_TRUE(s.errorTasks.empty());
  }
}

}  // namespace
}  // namespace trawlmate::testing

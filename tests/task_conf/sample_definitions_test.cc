// The compiled-in definitions against the demo site: each root page and the first child it offers
// (and, for the film trees, the download page below), run through the action service as the
// engine would, with the biz ids and cookies a real run hands down.

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/demo_site_env.h"
#include "support/loaded_definitions.h"

#include "support/browser_test_env.h"
#include "support/definition_run.h"
#include "demo_site.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/chrome_action/service.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::chrome_action {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using browser::BrowserTab;
using model::param::NewGetActionParam;
using model::result::SubTaskResult;
using utils::Context;

// Base of the book URLs the tests expect. The compiled-in definitions carry full URLs as their own
// biz ids, so this must match the base written there, or the original biz id check in the book
// test stops that test.
const std::string kDemo = "http://127.0.0.1:18088";

// Registered during static initialization so that GoogleTest sets the environment up before the
// first suite. GoogleTest owns the object and deletes it; the pointer exists because a call at
// namespace scope needs a variable to initialize.
const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new testing::DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

using Outcome = testing::DefinitionOutcome;

// The suite shares one browser and one loaded set of definitions, while the pages of a test run on
// tabs of their own.
class SampleDefinitions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    utils::clock::SetTimeScaleForTest(1.0);
    // The scene picks the compiled-in set, so it has to be set before the load. If the load fails,
    // the assertion returns before a browser is made and browser_ stays null, which the teardown
    // allows for.
    global_var::BizScene = "docker";
    Error err = testing::LoadSceneDefinitions();
    ASSERT_FALSE(err) << err.message();
    browser_ = Browser::NewBrowser(Context::Background());
  }
  static void TearDownTestSuite() {
    // The browser is cancelled and this reference dropped before the counts below; taken earlier,
    // they would see the browser that is still running.
    if (browser_) browser_->ContextCancel();
    browser_.reset();
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }

  // A failed lookup is recorded here without stopping the test, so callers assert on the returned
  // pointer before they use it.
  static ServicePtr Svc(int64_t id) {
    auto s = testing::LoadedDefinitions()->Service(id);
    EXPECT_FALSE(s.err) << s.err.message();
    return s.value;
  }

  // One whole run on a fresh tab, as the engine runs a task.
  static Outcome Run(int64_t id, const std::string& biz_id, std::vector<CookieConf> cookies = {},
                     int32_t depth = 1) {
    return testing::RunDefinition(*browser_, id, biz_id, std::move(cookies), depth);
  }

  // The child of a sub-task, with the parent's cookies when the sub-task asks for them.
  static Outcome RunChild(const Outcome& parent, const SubTaskResult& sub) {
    return testing::RunChild(*browser_, parent, sub);
  }

  static std::shared_ptr<Browser> browser_;
};

std::shared_ptr<Browser> SampleDefinitions::browser_;

// Uses EXPECT rather than ASSERT, so one run reports each empty column by task, table and name
// instead of stopping at the first.
void ExpectFields(const Outcome& o, const std::string& table, const std::vector<std::string>& names,
                  int64_t id) {
  for (const auto& n : names) EXPECT_NE(o.Text(table, n), "") << "task " << id << " " << table << "." << n;
}

TEST_F(SampleDefinitions, FilmTreesReachTheMagnetLinks) {
  struct Case {
    int64_t list, detail, download;
  };
  // Two trees of the same shape: list 1 leads to detail 2 and download 3, list 21 to detail 22 and
  // download 23. Both must yield the same films from the demo site.
  for (const Case& c : {Case{1, 2, 3}, Case{21, 22, 23}}) {
    SCOPED_TRACE(c.list);
    Outcome list = Run(c.list, "1");
    ASSERT_FALSE(list.err) << list.err.message();
    // Fatal on purpose: the lines below index subs[0], which must not be reached with an empty
    // list.
    ASSERT_EQ(list.subs.size(), static_cast<size_t>(demo_site::kFilmsPerPage));
    EXPECT_EQ(list.subs[0].TaskId, c.detail);
    EXPECT_EQ(list.subs[0].BizId, std::to_string(demo_site::kFilmFirstId));

    Outcome detail = RunChild(list, list.subs[0]);
    ASSERT_FALSE(detail.err) << detail.err.message();
    ExpectFields(detail, "film_info", {"film_id", "title", "director", "year", "region", "score"}, c.detail);
    EXPECT_EQ(detail.Text("film_info", "film_id"), std::to_string(demo_site::kFilmFirstId));
    EXPECT_EQ(detail.Items("film_info", "downloads").size(), static_cast<size_t>(demo_site::kFilmDownloadsPerFilm));
    ASSERT_EQ(detail.subs.size(), static_cast<size_t>(demo_site::kFilmDownloadsPerFilm));
    EXPECT_EQ(detail.subs[0].TaskId, c.download);
    // A download's biz id is the film id, a hyphen and the download's number counted from 1, so
    // the first download of a film with id 500 would be "500-1".
    EXPECT_EQ(detail.subs[0].BizId, std::to_string(demo_site::kFilmFirstId) + "-1");

    // The download page needs the login cookies, which its definition sets itself.
    Outcome download = RunChild(detail, detail.subs[0]);
    ASSERT_FALSE(download.err) << download.err.message();
    ExpectFields(download, "film_source", {"title", "source_id", "film_id", "quality", "file_size", "other_link"}, c.download);
    std::string magnet = download.Text("film_source", "torrent_magnet");
    // The 1 is the same download number as in the "-1" suffix above, so the hash belongs to the
    // torrent this page offers.
    std::string hash = demo_site::FilmTorrentInfoHash(demo_site::kFilmFirstId, 1);
    std::string lower_magnet = magnet;
    // Hex digits of a hash may come in either case, so both sides are lowered before the search;
    // the prefix check below still uses the magnet as stored.
    std::transform(lower_magnet.begin(), lower_magnet.end(), lower_magnet.begin(), ::tolower);
    std::transform(hash.begin(), hash.end(), hash.begin(), ::tolower);
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with the prefix and anything else gives npos.
    EXPECT_EQ(magnet.rfind("magnet:?xt=urn:btih:", 0), 0u) << magnet;
    EXPECT_NE(lower_magnet.find(hash), std::string::npos) << magnet;
    std::string plain = download.Text("film_source", "magnet");
    EXPECT_EQ(plain.rfind("magnet:?xt=urn:btih:", 0), 0u) << plain;
    // The short form keeps only the hash.
    EXPECT_EQ(plain.find('&'), std::string::npos) << plain;
  }
}

TEST_F(SampleDefinitions, MovieListAndDelayedSources) {
  Outcome list = Run(11, "1");
  ASSERT_FALSE(list.err) << list.err.message();
  ASSERT_EQ(list.subs.size(), static_cast<size_t>(demo_site::kMoviesPerPage));
  EXPECT_EQ(list.subs[0].TaskId, 12);
  EXPECT_EQ(list.subs[0].BizId, std::to_string(demo_site::kMovieFirstId));

  Outcome detail = RunChild(list, list.subs[0]);
  ASSERT_FALSE(detail.err) << detail.err.message();
  ExpectFields(detail, "movie_info",
               {"film_id", "title", "director", "actors", "genre", "release_date", "runtime", "score"}, 12);
  // Counts the items of the list field, so a read taken before the page has put in its sources
  // fails here even if the other fields are filled.
  EXPECT_EQ(detail.Items("movie_info", "sources").size(), static_cast<size_t>(demo_site::kMovieSourcesPerFilm));
}

TEST_F(SampleDefinitions, LotteryListsTurnInPlaceAndDrawsHaveAllFields) {
  for (int64_t root : {31, 33}) {
    SCOPED_TRACE(root);
    ServicePtr s = Svc(root);
    ASSERT_TRUE(s);
    // Both pages run on this one tab, because the turn works on the page left open by the first
    // run; the timeout therefore has to cover the two together.
    auto tab = browser_->NewTabWithTimeout(120s);
    auto first = NewGetActionParam(s->GetContextMap(s->GetOriginalBizId(), 1), {}, nullptr, nullptr,
                                   model::result::NewSubTaskDeqResult());
    Outcome page1;
    testing::TakeRunResult(s->ChromeRun(*tab, *first), page1);
    ASSERT_FALSE(page1.err) << page1.err.message();

    // Same service, but the context is built for biz id "2", the page wanted next, where the first
    // run used the definition's own starting biz id.
    auto second = NewGetActionParam(s->GetContextMap("2", 1), {}, nullptr, nullptr,
                                    model::result::NewSubTaskDeqResult());
    auto turned = s->ChromeRunCheckAndTurnForDynamicPage(*tab, *second);
    ASSERT_FALSE(turned.err) << turned.err.message();
    // No error is not enough: the value tells whether the page was turned, and reading on without
    // a turn would collect page one again.
    ASSERT_TRUE(turned.value);
    Outcome page2;
    testing::TakeRunResult(s->ChromeRunPageActions(*tab, *second), page2);
    tab->ContextCancel();
    ASSERT_FALSE(page2.err) << page2.err.message();

    // A set drops duplicates, so its size shows that the two pages do not overlap. With 10 draws a
    // page, a turn that left page one in place would give 10 issues instead of 20.
    std::set<std::string> issues;
    for (const Outcome* page : {&page1, &page2}) {
      // 33 names no table: its rows only feed the sub-tasks, the draws are stored by 34.
      EXPECT_EQ(page->AllRows().size(), root == 31 ? static_cast<size_t>(demo_site::kLotteryDrawsPerPage) : 0u);
      EXPECT_EQ(page->subs.size(), static_cast<size_t>(demo_site::kLotteryDrawsPerPage));
      for (const auto& sub : page->subs) issues.insert(sub.BizId);
    }
    EXPECT_EQ(issues.size(), static_cast<size_t>(2 * demo_site::kLotteryDrawsPerPage));
    // Issues are numbered without gaps and listed newest first: with a first issue of 100 and 30
    // draws, the top row is 129.
    const std::string newest = std::to_string(demo_site::kLotteryFirstIssue + demo_site::kLotteryDraws - 1);
    ASSERT_FALSE(page1.subs.empty());
    EXPECT_EQ(page1.subs[0].BizId, newest);
    EXPECT_EQ(page1.subs[0].TaskId, root + 1);

    Outcome draw = RunChild(page1, page1.subs[0]);
    ASSERT_FALSE(draw.err) << draw.err.message();
    ExpectFields(draw, "lottery_draw", demo_site::LotteryDrawFields(), root + 1);
    // ExpectFields only proves that the listed columns are filled; the equal count adds that the
    // table has no others.
    EXPECT_EQ(draw.fields["lottery_draw"].size(), demo_site::LotteryDrawFields().size());
    EXPECT_EQ(draw.Text("lottery_draw", "pt"), newest);
  }
}

TEST_F(SampleDefinitions, LatestBooksListToRows) {
  Outcome list = Run(51, "1");
  ASSERT_FALSE(list.err) << list.err.message();
  std::vector<Value> rows = list.AllRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(demo_site::kNovelLatestPerPage));
  // These rows are the end result: the definition hands down no sub-tasks, and list_to_row carries
  // one entry keyed by book_source.
  EXPECT_TRUE(list.subs.empty());
  ASSERT_EQ(list.list_to_row.size(), 1u);
  EXPECT_EQ(list.list_to_row[0].count("book_source"), 1u);
  // The empty default makes a missing key fail the same way as an empty value.
  for (const char* f : {"book_url", "book_name", "category", "latest_chapter", "author", "update_time"})
    EXPECT_FALSE(rows[0].value(f, std::string()).empty()) << f;
  EXPECT_EQ(rows[0]["book_url"], kDemo + "/novel/book/" + std::to_string(demo_site::kNovelFirstBookId) + "/");
}

TEST_F(SampleDefinitions, BookDefinitionsReadOverviewAndFirstChapter) {
  struct Case {
    int64_t root, child;
    std::string prefix, table, title_field, author_field;
    int book_id, chapters, per_page;
  };
  // Root 52 stands apart from the others because its table and column names differ, so its case is
  // written out in full.
  std::vector<Case> cases = {{52, 53, "novel", "book_chapter", "book_name", "author", demo_site::kNovelFirstBookId,
                              demo_site::kNovelChapters, demo_site::kNovelChaptersPerPage}};
  const std::map<int64_t, std::string> roots = {{41, "shuge"}, {61, "kanshu"}, {71, "xiaoshuo"}, {81, "wenxue"}};
  for (const auto& [root, prefix] : roots) {
    auto site = std::find_if(demo_site::BookSites().begin(), demo_site::BookSites().end(),
                             [&](const demo_site::BookSite& b) { return b.prefix == prefix; });
    ASSERT_NE(site, demo_site::BookSites().end()) << prefix;
    // The child id follows the root id, as in 41 and 42, and the chapter counts come from the demo
    // site's own table.
    cases.push_back({root, root + 1, prefix, "overview", "title", "author", site->book_id, site->chapters, site->per_page});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ServicePtr s = Svc(c.root);
    ASSERT_TRUE(s);
    const std::string book = kDemo + "/" + c.prefix + "/book/" + std::to_string(c.book_id) + "/";
    // Fatal, because the run below opens this biz id: a definition that names another book or host
    // must not get that far.
    ASSERT_EQ(s->GetOriginalBizId(), book);
    Outcome root = Run(c.root, s->GetOriginalBizId());
    ASSERT_FALSE(root.err) << root.err.message();
    demo_site::BookInfo info = demo_site::NovelBook(c.prefix, c.book_id);
    EXPECT_EQ(root.Text(c.table, c.title_field), info.title);
    EXPECT_EQ(root.Text(c.table, c.author_field), info.author);
    if (c.table == "overview") {
      EXPECT_EQ(root.Text("overview", "status"), info.status);
      EXPECT_NE(root.Text("overview", "describe"), "");
      EXPECT_NE(root.Text("overview", "cover_img"), "");
    } else {
      EXPECT_EQ(root.Text(c.table, "book_status"), info.status);
      EXPECT_NE(root.Text(c.table, "book_cover"), "");
    }
    // Only the first page of chapters is read, so a book of 12 chapters at 50 a page gives 12
    // sub-tasks and one of 120 gives 50.
    ASSERT_EQ(root.subs.size(), static_cast<size_t>(std::min(c.chapters, c.per_page)));
    EXPECT_EQ(root.subs[0].TaskId, c.child);

    Outcome chapter = RunChild(root, root.subs[0]);
    ASSERT_FALSE(chapter.err) << chapter.err.message();
    const std::string chapter_table = c.table == "overview" ? "chapter" : "book_chapter";
    EXPECT_EQ(chapter.Text(chapter_table, "chapter_name"), demo_site::ChapterTitle(1));
    if (c.table == "overview") {
      EXPECT_NE(chapter.Text("chapter", "content"), "");
    } else {
      // The sub-task's biz id is the chapter URL itself. This tree splits a chapter over two
      // tables, book_chapter for the entry and book_article for the text, where the others keep
      // both in chapter.
      EXPECT_EQ(chapter.Text("book_chapter", "chapter_url"), root.subs[0].BizId);
      EXPECT_EQ(chapter.Text("book_article", "article_title"), demo_site::ChapterTitle(1));
      EXPECT_NE(chapter.Text("book_article", "content"), "");
    }
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action

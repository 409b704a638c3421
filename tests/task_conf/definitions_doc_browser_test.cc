// The worked examples of the user guide to task definitions on the demo site: every example that
// aims at the demo site runs one execution with its own biz id through the action service, as the
// engine runs a task, and reads what the guide says it reads.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "demo_site.h"
#include "support/loaded_definitions.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/chrome_action/service.h"
#include "support/browser_test_env.h"
#include "support/definition_run.h"
#include "support/definitions_guide.h"
#include "support/demo_site_env.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::chrome_action {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using model::param::NewGetActionParam;
using utils::Context;

const std::string kDemo = "http://127.0.0.1:18088";

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new testing::DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

using Outcome = testing::DefinitionOutcome;

class DefinitionsGuideOnDemoSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The examples pause and wait for the page in real time (a one-second sleep among them).
    utils::clock::SetTimeScaleForTest(1.0);
    std::map<std::string, std::string> files;
    for (const auto& e : testing::DefinitionsGuideExamples()) files[e.label] = e.text;
    Error err = testing::LoadDefinitionFiles(files);
    ASSERT_FALSE(err) << err.message();
    browser_ = Browser::NewBrowser(Context::Background());
  }
  static void TearDownTestSuite() {
    if (browser_) browser_->ContextCancel();
    browser_.reset();
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }

  // One execution on a fresh tab; `then` runs on the same tab afterwards.
  static Outcome Run(
      int64_t id, const std::string& biz_id,
      const std::function<void(const ServicePtr&, browser::BrowserTab&)>& then = nullptr) {
    return testing::RunDefinition(*browser_, id, biz_id, {}, 1, then);
  }

  static std::shared_ptr<Browser> browser_;
};

std::shared_ptr<Browser> DefinitionsGuideOnDemoSite::browser_;

// Every example aimed at the demo site, with its own biz id: no error, nothing missing, no check
// hit, no optimizer failure, and every column its store writes holds a value in a table that the
// execution filled (tables that only a parent fills are left to the parent).
TEST_F(DefinitionsGuideOnDemoSite, EveryDemoExampleRunsCleanAndFillsItsColumns) {
  int ran = 0;
  for (const auto& [id, conf] : testing::LoadedDefinitions()->Confs()) {
    if (conf.Url.find(kDemo) == std::string::npos && conf.BizId.find(kDemo) == std::string::npos)
      continue;
    SCOPED_TRACE("task " + std::to_string(id) + " biz id " + conf.BizId);
    ++ran;
    Outcome o = Run(id, conf.BizId);
    if (o.err) {
      ADD_FAILURE() << o.err.message();
      continue;
    }
    for (const auto& f : o.faults) ADD_FAILURE() << f;
    if (!conf.DataStoreConf) continue;
    auto tables = conf.DataStoreConf->find("tables");
    if (tables == conf.DataStoreConf->end()) continue;
    for (const Value& table : tables->second) {
      const std::string name = table.value("table_name", "");
      auto rows = o.Rows(name);
      if (o.fields.count(name) == 0 && rows.empty()) continue;
      for (const Value& column : table.value("create_fields", Value::array())) {
        const std::string field = column.get<std::string>();
        bool filled = !o.Text(name, field).empty();
        for (const auto& row : rows) {
          auto it = row.find(field);
          filled = filled || (it != row.end() && !it->second.is_null());
        }
        EXPECT_TRUE(filled) << name << "." << field;
      }
    }
  }
  EXPECT_GT(ran, 0);
}

// What the guide's text says particular examples produce.
TEST_F(DefinitionsGuideOnDemoSite, ExamplesProduceWhatTheGuideSays) {
  const std::string film = std::to_string(demo_site::kFilmFirstId);
  const std::string magnet_prefix = "magnet:?xt=urn:btih:";

  {  // sub_task with limit_num 2: two children of depth 2, the film ids.
    Outcome o = Run(9201, "1");
    ASSERT_EQ(o.subs.size(), 2u);
    EXPECT_EQ(o.subs[0].TaskId, 9202);
    EXPECT_EQ(o.subs[0].BizId, film);
    EXPECT_EQ(o.subs[0].Depth, 2);
  }
  {  // The cookie step logs in, the navigate step reloads.
    Outcome o = Run(9212, film + "-1");
    EXPECT_EQ(o.Text("film_download", "source_id"), film + "-1");
  }
  {  // The list page's cookie is there after navigating to the detail page.
    Outcome o = Run(9213, "1005");
    EXPECT_EQ(o.Text("film_visit", "last_list_page"), "2");
  }
  {  // Page 2 of the draws after the click.
    Outcome o = Run(9214, "ssq");
    auto rows = o.Rows("draw_page_two");
    ASSERT_EQ(rows.size(), static_cast<size_t>(demo_site::kLotteryDrawsPerPage));
    EXPECT_EQ(rows[0]["pt"],
              Value(std::to_string(demo_site::kLotteryFirstIssue + demo_site::kLotteryDraws - 1 -
                                   demo_site::kLotteryDrawsPerPage)));
  }
  for (int64_t id : {9216, 9217}) {  // the late button, after a pause or a wait
    Outcome o = Run(id, "2001");
    EXPECT_EQ(o.Text("movie_button", "button_text"), "查看播放源") << id;
  }
  {
    Outcome o = Run(9218, "2001");
    EXPECT_EQ(o.Find("movie_sources", "source_count") ? *o.Find("movie_sources", "source_count")
                                                      : Value(),
              Value(double{demo_site::kMovieSourcesPerFilm}));
  }
  {
    Outcome o = Run(9219, "2001");
    EXPECT_EQ(o.Items("movie_play", "sources").size(),
              static_cast<size_t>(demo_site::kMovieSourcesPerFilm));
  }
  {
    Outcome o = Run(9222, "5001");
    Value items = o.Items("book_toc", "chapters");
    ASSERT_EQ(items.size(), static_cast<size_t>(demo_site::kNovelChaptersPerPage));
    EXPECT_EQ(items[0]["url"], Value(kDemo + "/novel/book/5001/1.html"));
  }
  {
    Outcome o = Run(9223, "1");
    EXPECT_EQ(o.Rows("latest_books").size(), static_cast<size_t>(demo_site::kNovelLatestPerPage));
  }
  for (auto [id, table, field] : std::vector<std::tuple<int64_t, std::string, std::string>>{
           {9211, "draw_picture", "balls"},
           {9224, "book_cover", "cover"},
           {9243, "book_cover_file", "cover"}}) {
    Outcome o = Run(id, id == 9211 ? "2024025" : "5001");
    EXPECT_EQ(o.Text(table, field).rfind("data:image;base64,", 0), 0u) << id;
  }
  {
    Outcome o = Run(9225, "ssq");
    Value items = o.Items("blue_balls", "pictures");
    ASSERT_EQ(items.size(), static_cast<size_t>(demo_site::kLotteryDrawsPerPage));
    EXPECT_EQ(items[0]["blue"].get<std::string>().rfind("data:image;base64,", 0), 0u);
  }
  {
    Outcome o = Run(9231, "1");
    auto rows = o.Rows("film_links");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["detail_url"], Value(kDemo + "/film/detail/" + film + ".html"));
  }
  {
    Outcome o = Run(9232, "2024025");
    std::string sales = o.Text("draw_money", "sales");
    EXPECT_FALSE(sales.empty());
    EXPECT_EQ(sales.find_first_not_of("0123456789"), std::string::npos) << sales;
  }
  {
    Outcome o = Run(9233, "1");
    auto rows = o.Rows("movie_ids");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["film_id"], Value(std::to_string(demo_site::kMovieFirstId)));
  }
  {
    Outcome o = Run(9234, "1");
    for (const auto& row : o.Rows("book_category")) {
      std::string category = row.at("category").get<std::string>();
      EXPECT_TRUE(!category.empty() && category.find('[') == std::string::npos) << category;
    }
  }
  {
    Outcome o = Run(9235, "2024025");
    for (const char* f : {"red_sum", "blue", "sales"}) {
      const Value* v = o.Find("draw_numbers", f);
      EXPECT_TRUE(v && v->is_number_integer()) << f;
    }
  }
  {
    Outcome o = Run(9236, film + "-1");
    std::string magnet = o.Text("film_magnet", "magnet");
    EXPECT_EQ(magnet.size(), 60u) << magnet;
    EXPECT_EQ(magnet.rfind(magnet_prefix, 0), 0u) << magnet;
  }
  {
    Outcome o = Run(9242, film + "-1");
    EXPECT_NE(o.Text("film_sources", "torrent_link").find(".torrent"), std::string::npos);
    EXPECT_EQ(o.Text("film_sources", "magnet").rfind("magnet:", 0), 0u);
    EXPECT_NE(o.Text("film_sources", "other_link").find("/film/pan/"), std::string::npos);
  }
  {
    Outcome o = Run(9244, film + "-1");
    EXPECT_EQ(o.Text("film_torrent", "torrent_magnet"),
              magnet_prefix + demo_site::FilmTorrentInfoHash(demo_site::kFilmFirstId, 1));
  }
  {  // Turned in place: page 3 exists, page 4 does not.
    std::vector<bool> found;
    Outcome o = Run(9251, "ssq", [&](const ServicePtr& s, browser::BrowserTab& tab) {
      for (const char* page : {"3", "4"}) {
        auto p = NewGetActionParam(s->GetContextMap(page, 1), {}, nullptr, nullptr,
                                   model::result::NewSubTaskDeqResult());
        auto turned = s->ChromeRunCheckAndTurnForDynamicPage(tab, *p);
        EXPECT_FALSE(turned.err) << turned.err.message();
        found.push_back(turned.value);
      }
    });
    EXPECT_EQ(found, (std::vector<bool>{true, false}));
  }
  {  // The chapter list offers its chapters and names the next list page.
    std::string next;
    Outcome o =
        Run(9252, kDemo + "/novel/book/5001/", [&](const ServicePtr& s, browser::BrowserTab& tab) {
          auto p = NewGetActionParam(s->GetContextMap("1", 1), {}, nullptr, nullptr,
                                     model::result::NewSubTaskDeqResult());
          auto r = s->ChromeRunGetNextUrlForStaticPage(tab, *p);
          EXPECT_FALSE(r.err) << r.err.message();
          next = r.value;
        });
    EXPECT_EQ(next, kDemo + "/novel/book/5001/index_2.html");
    ASSERT_EQ(o.subs.size(), static_cast<size_t>(demo_site::kNovelChaptersPerPage));
    EXPECT_EQ(o.subs[0].TaskId, 9262);
    EXPECT_EQ(o.subs[0].BizId, kDemo + "/novel/book/5001/1.html");
    EXPECT_FALSE(o.Text("overview", "title").empty());
  }
  {
    Outcome o = Run(9253, "2");
    EXPECT_EQ(o.Rows("movie_titles").size(), static_cast<size_t>(demo_site::kMoviesPerPage));
  }
  for (int64_t id : {9262, 9265}) {
    const TaskConf* conf = testing::LoadedDefinitions()->Conf(id);
    ASSERT_NE(conf, nullptr);
    Outcome o = Run(id, conf->BizId);
    EXPECT_EQ(o.Text("chapter", "chapter_name"), demo_site::ChapterTitle(1)) << id;
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action

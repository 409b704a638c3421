// The action service against a real browser: whole runs with cookies, navigation retries and the
// errors that are not retried, page-action retries, and the page-turning operations on the
// fixture site and the demo site.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/demo_site_env.h"

#include "support/browser_test_env.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/turn_page/turn_page.h"
#include "spider_engine/chrome_action/service.h"

namespace trawlmate::spider_engine::chrome_action {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using browser::BrowserTab;
using model::param::GetActionParamPtr;
using model::param::NewGetActionParam;
using testing::FixtureSite;
using utils::Context;

const std::string kDemo = "http://127.0.0.1:18088";

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new testing::DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

ServicePtr Build(const std::string& json) {
  auto conf = TaskConf::FromJson(json);
  EXPECT_FALSE(conf.err) << conf.err.message();
  auto s = NewService(std::move(conf.value));
  EXPECT_FALSE(s.err) << s.err.message();
  return s.value;
}

GetActionParamPtr Param(const Service& s, const std::string& biz_id,
                        std::vector<CookieConf> parent_cookies = {}) {
  return NewGetActionParam(s.GetContextMap(biz_id, 1), std::move(parent_cookies), nullptr, nullptr,
                           model::result::NewSubTaskDeqResult());
}

class ActionServiceTest : public ::testing::Test {
 protected:
  // Waits run at full length unless a test shrinks them around the step it exercises: the
  // browser start and the navigation's reload period must keep theirs on a busy machine.
  void SetUp() override {
    utils::clock::SetTimeScaleForTest(1.0);
    browser_ = Browser::NewBrowser(Context::Background());
    tab_ = browser_->NewTabWithTimeout(120s);
    ASSERT_FALSE(tab_->ChromeRun({[](BrowserTab&) { return Error(); }})) << "browser start";
  }
  // Runs `fn` with every fixed wait multiplied by `scale`.
  template <typename F>
  auto Shrunk(double scale, F fn) {
    utils::clock::SetTimeScaleForTest(scale);
    auto out = fn();
    utils::clock::SetTimeScaleForTest(1.0);
    return out;
  }
  void TearDown() override {
    utils::clock::SetTimeScaleForTest(1.0);
    tab_->ContextCancel();
    browser_->ContextCancel();
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }
  template <typename T>
  T Eval(const std::string& expr) {
    T out{};
    Error err = tab_->ChromeRun({[&](BrowserTab& t) { return browser::Evaluate(t, expr, &out); }});
    EXPECT_FALSE(err) << expr << ": " << err.message();
    return out;
  }

  FixtureSite site_;
  std::shared_ptr<Browser> browser_;
  std::unique_ptr<BrowserTab> tab_;
};

TEST_F(ActionServiceTest, WholeRunSetsCookiesRunsStepsAndReadsCookiesBack) {
  auto s = Build(R"j({"task_id": 70, "url": ")j" + site_.Url("/$biz_id") + R"j(",
      "cookies": [{"name": "pref", "value": "dark", "domain": "127.0.0.1", "path": "/"}],
      "user_actions": [{"action": "click", "sel_key": "document.querySelector('#box')"},
                       {"action": "scroll", "sel_key": "document.querySelector('#title')"}]})j");
  auto param = Param(*s, "index.html", {CookieConf{.Name = "from_parent", .Value = "1",
                                                   .Domain = "127.0.0.1", .Path = "/"}});
  ChromeRunResult r = s->ChromeRun(*tab_, *param);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.ExactResult, param->ExactResult.get());
  EXPECT_TRUE(r.SubTaskResults.empty());
  std::set<std::string> names;
  for (const auto& c : r.Cookies) names.insert(c.Name);
  EXPECT_EQ(names, (std::set<std::string>{"from_parent", "pref"}));
  EXPECT_EQ(site_.Hits("/index.html"), 1);
  EXPECT_EQ(Eval<std::string>("document.title"), "Fixture index");
}

TEST_F(ActionServiceTest, NavigationAnswering404IsTriedOnce) {
  auto s = Build(R"j({"task_id": 71, "url": ")j" + site_.Url("/status/$biz_id") + R"j("})j");
  auto param = Param(*s, "404");
  Error err = s->ChromeRunNavigate(*tab_, *param);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("navigate_error:[404]"), std::string::npos) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kHttpStatus)) << err.message();
  EXPECT_EQ(err.http_status(), 404);
  EXPECT_EQ(site_.Hits("/status/404"), 1);

  // The whole run stops the same way and keeps its extraction result.
  auto param2 = Param(*s, "404");
  ChromeRunResult r = s->ChromeRun(*tab_, *param2);
  EXPECT_NE(r.err.message().find("navigate_error:[404]"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.http_status(), 404);
  EXPECT_EQ(r.ExactResult, param2->ExactResult.get());
  EXPECT_TRUE(r.Cookies.empty());
  EXPECT_EQ(site_.Hits("/status/404"), 2);
}

// A "$biz_id" address given biz ids that make no address: the browser could never open them, so
// they fail at once, without a try, as a navigation error.
TEST_F(ActionServiceTest, AnAddressTheBrowserCannotOpenIsNotTried) {
  auto s = Build(R"j({"task_id": 74, "url": "$biz_id"})j");
  for (const char* biz : {"", "not an address", "/index.html", "http://a b/", "1http://x/"}) {
    auto param = Param(*s, biz);
    Error err = s->ChromeRunNavigate(*tab_, *param);
    EXPECT_EQ(err.message(), fmt::format("navigate_error:[invalid url], url:[{}]", biz));
    EXPECT_TRUE(err.Is(ErrorKind::kMalformed)) << err.message();
  }
  // What the browser opens still goes.
  auto param = Param(*s, " " + site_.Url("/index.html"));
  EXPECT_FALSE(s->ChromeRunNavigate(*tab_, *param));
}

// A host that asks us to slow down is waited for, 2 s doubling, without using up an attempt;
// after eight back-offs the execution fails, naming the host, the status and the count.
TEST_F(ActionServiceTest, AHostThatKeepsAnswering429IsBackedOffEightTimesThenFails) {
  auto s = Build(R"j({"task_id": 75, "url": ")j" + site_.Url("/status/$biz_id") + R"j("})j");
  auto param = Param(*s, "429");
  std::vector<std::string> notices;
  param->OnNotice = [&](const std::string& text) { notices.push_back(text); };
  int retries = 0;
  param->OnRetry = [&](int, int, const Error&) { ++retries; };
  constexpr double kScale = 1.0 / 64;  // exact in binary: the waits print as computed
  Error err = Shrunk(kScale, [&] { return s->ChromeRunNavigate(*tab_, *param); });

  EXPECT_EQ(err.http_status(), 429) << err.message();
  const std::string host = fmt::format("host [127.0.0.1:{}]", site_.port());
  EXPECT_NE(err.message().find(host), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("(gave up after 8 back-offs)"), std::string::npos) << err.message();
  EXPECT_EQ(site_.Hits("/status/429"), 9);
  EXPECT_EQ(retries, 0);
  ASSERT_EQ(notices.size(), 8u);
  const int seconds[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (size_t i = 0; i < notices.size(); ++i) {
    const auto wait = std::chrono::duration_cast<utils::clock::Duration>(
        std::chrono::duration<double>(seconds[i] * kScale));
    EXPECT_EQ(notices[i], fmt::format("back-off {}/8: navigate_error:[429], url:[{}], {} in "
                                      "back-off for {}",
                                      i + 1, site_.Url("/status/429"), host,
                                      utils::clock::FormatDuration(wait)));
  }
}

TEST_F(ActionServiceTest, FailingPageActionsAreTriedThreeTimes) {
  // The check counts its runs in the page and always refuses the click: an ordinary error.
  auto s = Build(R"j({"task_id": 72, "url": ")j" + site_.Url("/index.html") + R"j(",
      "user_actions": [{"action": "click", "sel_key": "document.querySelector('#box')",
                        "check_key": "(window.__attempts = (window.__attempts || 0) + 1, false)"}]})j");
  auto param = Param(*s, "1");
  ASSERT_FALSE(s->ChromeRunNavigate(*tab_, *param));
  ChromeRunResult r = Shrunk(0.01, [&] { return s->ChromeRunPageActions(*tab_, *param); });
  EXPECT_NE(r.err.message().find("checkResult false"), std::string::npos) << r.err.message();
  EXPECT_TRUE(r.Cookies.empty());
  EXPECT_EQ(Eval<int64_t>("window.__attempts"), 3);
}

// The retry record names the step that failed (the final error keeps its own text): a wait whose
// tab ends under it, and a click whose check refuses.
TEST_F(ActionServiceTest, RetryRecordsNameTheFailingStep) {
  auto s = Build(R"j({"task_id": 76, "url": ")j" + site_.Url("/index.html") + R"j(",
      "user_actions": [{"action": "wait_sel_visible", "sel_key": "document.querySelector('#title')"},
                       {"action": "wait_sel_visible", "sel_key": "document.querySelector('#never')"}]})j");
  auto param = Param(*s, "1");
  std::vector<std::string> retries;
  // A browser of its own, ended at the first retry: its end ends the pauses between attempts, so
  // the run is not tried ten times. The tab ends as the wait for '#never' begins, as its time
  // limit would end it.
  auto own = Browser::NewBrowser(Context::Background());
  auto tab = own->NewTabWithTimeout(60s);
  param->OnStep = [&](const std::string& step) {
    if (step.find("#never") != std::string::npos) tab->BrowserTabCtx()->Cancel();
  };
  param->OnRetry = [&](int, int, const Error& err) {
    retries.push_back(err.message());
    own->ContextCancel();
  };
  ChromeRunResult r = s->ChromeRun(*tab, *param);
  EXPECT_TRUE(r.err);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], "context canceled (step user_actions[1] wait_sel_visible "
                        "sel_key:[document.querySelector('#never')])");
  tab->ContextCancel();

  auto click = Build(R"j({"task_id": 77, "url": ")j" + site_.Url("/index.html") + R"j(",
      "user_actions": [{"action": "click", "sel_key": "document.querySelector('#box')",
                        "check_key": "false"}]})j");
  auto clickParam = Param(*click, "1");
  retries.clear();
  clickParam->OnRetry = [&](int, int, const Error& err) { retries.push_back(err.message()); };
  ASSERT_FALSE(click->ChromeRunNavigate(*tab_, *clickParam));
  r = Shrunk(0.01, [&] { return click->ChromeRunPageActions(*tab_, *clickParam); });
  ASSERT_EQ(retries.size(), 2u);
  for (const std::string& retry : retries) {
    EXPECT_TRUE(retry.ends_with(" (step user_actions[0] click "
                                "sel_key:[document.querySelector('#box')])"))
        << retry;
  }
  EXPECT_EQ(r.err.message().find("(step"), std::string::npos) << r.err.message();
}

TEST_F(ActionServiceTest, NoPageTurningMeansNoTurnAndNoBrowser) {
  auto s = Build(R"j({"task_id": 73, "url": "http://127.0.0.1:9/"})j");
  auto param = Param(*s, "2");
  auto fresh = browser_->NewTabWithTimeout(60s);
  auto turned = s->ChromeRunCheckAndTurnForDynamicPage(*fresh, *param);
  EXPECT_FALSE(turned.err);
  EXPECT_FALSE(turned.value);
  auto next = s->ChromeRunGetNextUrlForStaticPage(*fresh, *param);
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.value, "");
  EXPECT_FALSE(fresh->Started());
  fresh->ContextCancel();
}

TEST_F(ActionServiceTest, LotteryPageTurnsInPlaceByAsyncScript) {
  auto s = Build(R"j({"task_id": 74, "task_type": 1, "biz_id": "ssq", "url": ")j" + kDemo +
                 R"j(/lottery/$biz_id.html", "turn_page": {"type": "single_page_turn",
      "check_and_turn_target_page_js": "(async () => { if (typeof window.turnToPage !== 'function') return false; return await window.turnToPage($target_page); })()"}})j");
  ASSERT_FALSE(s->ChromeRunNavigate(*tab_, *Param(*s, s->GetOriginalBizId())));
  std::string first_issue = Eval<std::string>("document.querySelector('#draw-table tbody td.issue').textContent");

  auto page2 = Param(*s, "2");
  auto turned = s->ChromeRunCheckAndTurnForDynamicPage(*tab_, *page2);
  ASSERT_FALSE(turned.err) << turned.err.message();
  EXPECT_TRUE(turned.value);
  // The page resolved only after its delayed render: page 2 is shown in the same document.
  EXPECT_EQ(Eval<std::string>("document.querySelector('#pager a.current').dataset.page"), "2");
  EXPECT_NE(Eval<std::string>("document.querySelector('#draw-table tbody td.issue').textContent"), first_issue);

  auto beyond = s->ChromeRunCheckAndTurnForDynamicPage(*tab_, *Param(*s, "999"));
  EXPECT_FALSE(beyond.err);
  EXPECT_FALSE(beyond.value);
}

TEST_F(ActionServiceTest, NovelListYieldsNextPageUrlThenNone) {
  auto s = Build(R"j({"task_id": 75, "task_type": 2, "url": "$biz_id", "turn_page": {"type": "static_page_get_next_url",
      "get_next_page_url_js": "(() => { const a = document.querySelector('.page-nav a.next'); return a ? a.href : ''; })()"}})j");
  struct Case {
    std::string page, next;
  };
  for (const Case& c : {Case{kDemo + "/shuge/book/7/", kDemo + "/shuge/book/7/index_2.html"},
                        Case{kDemo + "/shuge/book/7/index_2.html", kDemo + "/shuge/book/7/index_3.html"},
                        Case{kDemo + "/shuge/book/7/index_3.html", ""}}) {
    auto param = Param(*s, c.page);
    ASSERT_FALSE(s->ChromeRunNavigate(*tab_, *param)) << c.page;
    auto next = Shrunk(0.01, [&] { return s->ChromeRunGetNextUrlForStaticPage(*tab_, *param); });
    EXPECT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.value, c.next) << c.page;
  }
}

TEST_F(ActionServiceTest, ThrowingNextPageScriptReloadsAndEndsWithoutNextPage) {
  auto s = Build(R"j({"task_id": 76, "task_type": 2, "url": "$biz_id", "turn_page": {"type": "static_page_get_next_url",
      "get_next_page_url_js": "(() => { throw new Error('no pager'); })()"}})j");
  auto param = Param(*s, site_.Url("/index.html"));
  ASSERT_FALSE(s->ChromeRunNavigate(*tab_, *param));
  // Ten attempts with doubling pauses.
  auto next = Shrunk(0.0001, [&] { return s->ChromeRunGetNextUrlForStaticPage(*tab_, *param); });
  EXPECT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(next.value, "");
  // Every failed attempt reloaded the page.
  EXPECT_GE(site_.Hits("/index.html"), 1 + 10);
}

TEST_F(ActionServiceTest, EndedTabStopsTheTurnWithItsError) {
  auto s = Build(R"j({"task_id": 77, "task_type": 1, "url": ")j" + site_.Url("/index.html") +
                 R"j(", "turn_page": {"type": "single_page_turn", "check_and_turn_target_page_js": "true"}})j");
  auto short_tab = browser_->NewTabWithTimeout(15s);
  ASSERT_FALSE(s->ChromeRunNavigate(*short_tab, *Param(*s, "1")));
  while (!short_tab->BrowserTabCtx()->Done()) std::this_thread::sleep_for(100ms);
  auto turned = s->ChromeRunCheckAndTurnForDynamicPage(*short_tab, *Param(*s, "2"));
  EXPECT_EQ(turned.err.message(), "context deadline exceeded");
  EXPECT_FALSE(turned.value);
  short_tab->ContextCancel();
}

TEST_F(ActionServiceTest, EndedRunStopsTheAttemptsAtOnce) {
  // Ten attempts of a whole run pause for over 40 minutes in all; the run's end cuts that short.
  auto run = Context::WithCancel(Context::Background());
  auto launcher = Browser::NewBrowser(run);
  auto tab = launcher->NewTabWithTimeout(120s);
  auto s = Build(R"j({"task_id": 80, "url": ")j" + site_.Url("/hang") + R"j("})j");
  std::thread canceller([&] {
    while (site_.Hits("/hang") == 0) std::this_thread::sleep_for(10ms);
    run->Cancel();
  });
  ChromeRunResult r = s->ChromeRun(*tab, *Param(*s, "1"));
  canceller.join();
  EXPECT_EQ(r.err.message(), "context canceled");
  EXPECT_EQ(site_.Hits("/hang"), 1);
  tab->ContextCancel();
  launcher->ContextCancel();
}

TEST_F(ActionServiceTest, StaticPageTurnClicksUntilTheUrlChanges) {
  namespace tp = component::turn_page;
  const utils::context_map::ContextMap ctx{{"task_id", 79}, {"biz_id", "2"}, {"depth", 1}, {"describe", ""}};
  auto navigate = [&](const std::string& path) {
    ASSERT_FALSE(tab_->ChromeRun({[&](BrowserTab& t) { return browser::NavigateAndWait(t, site_.Url(path)); }}));
  };
  struct Case {
    const char* check_js;
    const char* click;
    bool has_target;
    std::string err;  // empty: fine
  };
  for (const Case& c : {Case{"false", "document.querySelector('#box')", false, ""},
                        Case{"true", "document.querySelector('a[href=\"/page2.html\"]')", true, ""},
                        Case{"true", "document.querySelector('#box')", true, "new page not ready"}}) {
    navigate("/index.html");
    int hits_before = site_.Hits("/index.html");
    int page2_before = site_.Hits("/page2.html");
    auto svc = tp::GetService("static_page_turn", Value{{"check_has_target_js", c.check_js}, {"click", c.click}}, 79);
    ASSERT_FALSE(svc.err) << svc.err.message();
    tp::CheckAndTurnPageResult result;
    Error err = Shrunk(0.0001, [&] { return tab_->ChromeRun({svc.value->CheckAndTurnPageAction(&result, ctx)}); });
    EXPECT_EQ(err.message(), c.err) << c.click;
    EXPECT_EQ(result.HasTargetPage, c.has_target) << c.click;
    if (!c.err.empty()) {
      // Every failed click went back to the page it started from (an attempt whose read of the
      // address fails on a busy machine reloads once more).
      EXPECT_GE(site_.Hits("/index.html") - hits_before, 10);
      EXPECT_NE(Eval<std::string>("window.location.href").find("/index.html"), std::string::npos);
    }
    if (c.err.empty() && c.has_target) {
      // Under load the new page may not have replaced the old one when it is looked at; the
      // click is then tried again, so only the place where the turn ended is certain.
      EXPECT_NE(Eval<std::string>("window.location.href").find("/page2.html"), std::string::npos);
    } else {
      EXPECT_EQ(site_.Hits("/page2.html"), page2_before) << c.click;
    }
  }
}

TEST_F(ActionServiceTest, TerminatingKeywordStopsWithoutRetries) {
  auto s = Build(R"j({"task_id": 78, "url": ")j" + site_.Url("/index.html") + R"j(",
      "user_actions": [{"exact": "field", "field_name": "title", "table_name": "t",
        "sel_key": "document.querySelector('#title').textContent",
        "value_checks": [{"value_check": "keyword", "keyword": "Fixture", "terminate": true}]}]})j");
  auto param = Param(*s, "1");
  ChromeRunResult r = s->ChromeRun(*tab_, *param);
  EXPECT_NE(r.err.message().find("[value_check:terminate]"), std::string::npos) << r.err.message();
  EXPECT_TRUE(r.err.Is(ErrorKind::kValueCheckTerminate)) << r.err.message();
  EXPECT_EQ(site_.Hits("/index.html"), 1);
  ASSERT_NE(r.ExactResult, nullptr);
  EXPECT_TRUE(r.SubTaskResults.empty());
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action

#include <filesystem>
#include <fstream>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/browser_test_env.h"
#include "global_var/settings.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "utils/url/url.h"

namespace trawlmate::spider_engine::chrome_action::component::user_action {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using browser::BrowserTab;
using testing::FixtureSite;
using utils::Context;

Value Conf(const char* json) { return Value::parse(json); }

ActionParam Param(const std::string& biz_id = "1") {
  ActionParam p;
  p.ContextMap = utils::context_map::ContextMap{{"task_id", 7}, {"describe", "test"}, {"biz_id", biz_id}, {"depth", 1}};
  return p;
}

browser::Action Build(const std::string& tag, const char* json, const ActionParam& p = Param()) {
  auto s = GetService(tag, Conf(json), 7);
  EXPECT_FALSE(s.err) << tag << ": " << s.err.message();
  return s.value ? s.value->GetAction(p) : nullptr;
}

TEST(UserActionLoad, BadDefinitionsAreRefusedWithTheirMessages) {
  struct Case {
    std::string tag;
    const char* conf;
    std::string want;  // empty: no error
  };
  std::vector<Case> cases = {
      {"nope", "{}", "user_action.GetService error, actionTag:[nope] not configed"},
      {"click", "{}", "[click.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"click", R"j({"sel_key": 5})j", "sel_key"},
      {"input", "{}", "[input.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"scroll", "{}", "[scroll.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"wait_sel_visible", "{}", "[wait_sel_visible.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"wait_sel_not_visible", "{}",
       "[wait_sel_not_visible.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"sleep", R"j({"sleep_time": 0})j", "[sleep.DecodeAndCheckConf] CheckConf false, SleepTime:[0]"},
      {"sleep", R"j({"sleep_time": -2})j", "[sleep.DecodeAndCheckConf] CheckConf false, SleepTime:[-2]"},
      {"sleep", R"j({"sleep_time": 1})j", ""},
      {"navigate", "{}", "[navigate.DecodeAndCheckConf] CheckConf false, Url:[]"},
      {"navigate", R"j({"url": "http://a b/"})j", "[navigate.DecodeAndCheckConf] Url:[http://a b/] is invalid"},
      {"navigate", R"j({"url": "$biz_id"})j", ""},
      {"cookie", R"j({"cookies": "x"})j", "cookies"},
      {"page_scale", R"j({"page_width": "wide"})j", ""},
      {"CLICK", R"j({"SEL_KEY": "document.body"})j",
       "user_action.GetService error, actionTag:[CLICK] not configed"},
      {"click", R"j({"SEL_KEY": "document.body", "action": "click"})j", ""},
  };
  for (const auto& c : cases) {
    auto s = GetService(c.tag, Conf(c.conf), 7);
    if (c.want.empty()) {
      EXPECT_FALSE(s.err) << c.tag << " " << c.conf << ": " << s.err.message();
      EXPECT_TRUE(s.value);
    } else {
      EXPECT_NE(s.err.message().find(c.want), std::string::npos)
          << c.tag << " " << c.conf << ": " << s.err.message();
    }
  }
  // The decoder's own text comes back for a value of the wrong kind.
  auto s = GetService("click", Conf(R"j({"sel_key": 5})j"), 7);
  EXPECT_TRUE(s.value);
  EXPECT_EQ(model::conf::ReplaceBizId("http://x/$biz_id/$biz_id", "9"), "http://x/9/$biz_id");
  EXPECT_EQ(model::conf::ReplaceBizId("$biz_id", "http://h/p"), "http://h/p");
  EXPECT_EQ(model::conf::ReplaceBizId("http://x/", "9"), "http://x/");
}

TEST(UserActionLoad, NavigateAcceptsWhatABrowserAccepts) {
  // Addresses as people type them into a browser load; only what the browser itself refuses
  // (a bad host, port or scheme) is an invalid URL.
  const char* accepted[] = {
      "https://a.example/搜索?q=1",
      "http://a.example/a b?q=a b#f g",
      R"(http://a.example/p?q={"k":[1,2]}&a[]=1|2^`\x)",
      "http://a.example/{id}/a|b^c`d\\e[f]",
      "http://a.example/100%?x=%zz#%",
      "http://a.example/x#a#b",
      "  http://a.example/x\ty\n ",
      "http://例子.测试/x",
      "http://a{b}.example/",
      "http://us er:p w@a.example/",
      "http://[::1]:8080/x",
      "http:///a.example/x",
      "http://a.example:/x",
      "$biz_id",
      "$biz_id?kw=中文 词&page=2",
      "/路径/$biz_id",
      "mailto:a b@c.example",
  };
  for (const char* url : accepted) {
    auto s = GetService("navigate", Value{{"url", url}}, 7);
    EXPECT_FALSE(s.err) << url << ": " << s.err.message();
  }
  const char* refused[] = {
      "http://a b/",
      "http://a<b/",
      "http://a|b/",
      "http://a^b/",
      "http://a%zz/",
      "http://a%20b/",
      "http://[::1/",
      "http://a.example:8x/",
      "http://a.example:99999/",
      "ht tp://a/",
      "1http://a/",
      "http://",
      "https://?q=1",
  };
  for (const char* url : refused) {
    auto s = GetService("navigate", Value{{"url", url}}, 7);
    EXPECT_EQ(s.err.message(),
              fmt::format("[navigate.DecodeAndCheckConf] Url:[{}] is invalid", url));
  }
}

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::clock::SetTimeScaleForTest(1.0);
    browser_ = Browser::NewBrowser(Context::Background());
    tab_ = browser_->NewTabWithTimeout(60s);
  }
  void TearDown() override {
    utils::clock::SetTimeScaleForTest(1.0);
    tab_->ContextCancel();
    browser_->ContextCancel();
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::ZombieChildren(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }
  Error Run(browser::Actions actions) { return tab_->ChromeRun(actions); }
  template <typename T>
  T Eval(const std::string& expr) {
    T out{};
    Error err = Run({[&](BrowserTab& t) { return browser::Evaluate(t, expr, &out); }});
    EXPECT_FALSE(err) << expr << ": " << err.message();
    return out;
  }
  std::string RunNavigateOn(const std::string& url) {
    return Run({[&](BrowserTab& t) { return RunNavigate(t, url); }}).message();
  }
  browser::Action Nav(const std::string& path) {
    return Build("navigate", MarshalJson(Value{{"url", site_.Url(path)}}).c_str());
  }
  FixtureSite site_;
  std::shared_ptr<Browser> browser_;
  std::unique_ptr<BrowserTab> tab_;
};

TEST_F(ActionTest, PageScaleFillsInDefaultsAndSetsGivenSizes) {
  ASSERT_FALSE(Run({Build("page_scale", R"j({"page_width": 0, "page_height": -3})j"), Nav("/index.html")}));
  EXPECT_EQ(Eval<double>("window.innerWidth"), 1080);
  EXPECT_EQ(Eval<double>("window.innerHeight"), 2560);
  EXPECT_EQ(Eval<double>("window.devicePixelRatio"), 1.0);
  ASSERT_FALSE(Run({Build("page_scale", R"j({"page_width": 800, "page_height": 600, "page_scale": 2})j")}));
  EXPECT_EQ(Eval<double>("window.innerWidth"), 800);
  EXPECT_EQ(Eval<double>("window.devicePixelRatio"), 2.0);
}

TEST_F(ActionTest, ClickInputScrollSleepAndElementWaitsActOnThePage) {
  ASSERT_FALSE(Run({
      Nav("/form.html"),
      Build("wait_sel_visible", R"j({"sel_key": "document.querySelector('#late')"})j"),
      Build("wait_sel_not_visible", R"j({"sel_key": "document.querySelector('#vanish')"})j"),
      Build("input", R"j({"sel_key": "document.querySelector('#name')", "value": "typed"})j"),
      Build("click", R"j({"sel_key": "document.querySelector('#go')", "check_key": "true"})j"),
      Build("scroll", R"j({"sel_key": "document.querySelector('#far')"})j"),
      Build("sleep", R"j({"sleep_time": 1})j"),
  }));
  EXPECT_EQ(Eval<std::string>("document.querySelector('#name').value"), "typed");
  EXPECT_EQ(Eval<double>("window.keys"), 0);  // no key or input events
  EXPECT_EQ(Eval<std::string>("document.querySelector('#out').textContent"), "clicked");
  EXPECT_GT(Eval<double>("window.scrollY"), 1000);
  // An input whose check is false leaves the element alone.
  ASSERT_FALSE(Run({Build("input",
                          R"j({"sel_key": "document.querySelector('#name')", "value": "no", "check_key": "false"})j")}));
  EXPECT_EQ(Eval<std::string>("document.querySelector('#name').value"), "typed");
}

TEST_F(ActionTest, FailingChecksStopClickAndInputWithTheirMessages) {
  ASSERT_FALSE(Run({Nav("/form.html")}));
  Error err = Run({Build("click", R"j({"sel_key": "document.querySelector('#go')", "check_key": "1 > 2"})j")});
  EXPECT_EQ(err.message(), "[click.GetActions] checkResult false, CheckKey:[1 > 2]");
  err = Run({Build("click", R"j({"sel_key": "document.querySelector('#go')", "check_key": "undefined"})j")});
  EXPECT_EQ(err.message(), "encountered an undefined value");
  err = Run({Build("input", R"j({"sel_key": "document.querySelector('#go')", "check_key": "null", "value": "v"})j")});
  EXPECT_EQ(err.message(), "encountered a null value");
  EXPECT_EQ(Eval<double>("window.clicked || 0"), 0);
}

TEST_F(ActionTest, WaitsEndWithTheDeadline) {
  auto tab = browser_->NewTabWithTimeout(2s);
  Error err = tab->ChromeRun({Nav("/form.html"),
                              Build("wait_sel_not_visible", R"j({"sel_key": "document.querySelector('#gone')"})j")});
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadline));
  auto tab2 = browser_->NewTabWithTimeout(1500ms);
  err = tab2->ChromeRun({Nav("/form.html"), Build("sleep", R"j({"sleep_time": 30})j")});
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadline));
}

TEST_F(ActionTest, NavigationFollowsRedirectsAndReportsFailingStatuses) {
  ASSERT_FALSE(Run({Nav("/index.html")}));
  EXPECT_EQ(Eval<std::string>("document.title"), "Fixture index");
  // The biz id replaces the placeholder when the action is built.
  ASSERT_FALSE(Run({Build("navigate", MarshalJson(Value{{"url", site_.Url("/$biz_id")}}).c_str(),
                          Param("page2.html"))}));
  EXPECT_EQ(Eval<std::string>("document.title"), "Page two");
  ASSERT_FALSE(Run({Build("navigate", R"j({"url": "$biz_id"})j", Param(site_.Url("/form.html")))}));
  EXPECT_EQ(Eval<std::string>("document.title"), "Form");
  // A redirect keeps its request id, so the final page's status counts.
  ASSERT_EQ(RunNavigateOn(site_.Url("/redirect?to=/page2.html")), "");
  EXPECT_EQ(Eval<std::string>("document.title"), "Page two");
  std::string missing = site_.Url("/status/404");
  EXPECT_EQ(RunNavigateOn(missing), "navigate_error:[404], url:[" + missing + "]");
  Error not_found = Run({[&](BrowserTab& t) { return RunNavigate(t, missing); }});
  EXPECT_TRUE(not_found.Is(ErrorKind::kHttpStatus));
  EXPECT_EQ(not_found.http_status(), 404);
  // A document request that fails outright.
  {
    FixtureSite gone;
    std::string url = gone.Url("/index.html");
    gone.Stop();
    EXPECT_EQ(RunNavigateOn(url), "page load error net::ERR_CONNECTION_REFUSED");
  }
  std::string broken = site_.Url("/status/500");
  EXPECT_EQ(RunNavigateOn(broken), "navigate_error:[500], url:[" + broken + "]");
}

TEST_F(ActionTest, NavigationWithoutAStatusEndsAtItsLimitOrWithTheTab) {
  ASSERT_FALSE(Run({Nav("/index.html")}));  // the browser starts at full time scale
  utils::clock::SetTimeScaleForTest(0.01);  // 5 s reloads become 50 ms, the 300 s limit 3 s
  {
    const std::string url = site_.Url("/hang");
    const int before = site_.Hits("/hang");
    Error err = Run({[&](BrowserTab& t) { return RunNavigate(t, url); }});
    EXPECT_EQ(err.message(), "navigate_error:[timeout], url:[" + url + "]");
    // Ended by the step's own limit, not by the tab's deadline.
    EXPECT_TRUE(err.Is(ErrorKind::kLoadTimeout)) << err.message();
    EXPECT_FALSE(tab_->BrowserTabCtx()->Done());
    EXPECT_GE(site_.Hits("/hang") - before, 1);
  }
  // The tab's context ending while the step waits: it is ended from outside once the page's
  // request has reached the site, so the step has begun.
  auto tab = browser_->NewTabWithTimeout(60s);
  utils::clock::SetTimeScaleForTest(1.0);
  ASSERT_FALSE(tab->ChromeRun({Nav("/index.html")}));
  std::string url = site_.Url("/hang?x");
  const int hits = site_.Hits("/hang");
  std::thread ender([this, hits, ctx = tab->BrowserTabCtx()] {
    site_.WaitForHits("/hang", hits + 1);
    ctx->Cancel();
  });
  Error err = tab->ChromeRun({[&](BrowserTab& t) { return RunNavigate(t, url); }});
  ender.join();
  EXPECT_TRUE(err.message() == "navigate_error:[context_closed], url:[" + url + "]" ||
              err.message() == "context canceled")
      << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.message();
}

// A page whose server answers only after several reload periods, in a fresh tab and in one that
// holds a page: until the server answers the tab still shows its previous document, which a
// reload would load again, abandoning the navigation (a time-out, or the old page taken for the
// new one).
TEST_F(ActionTest, APageSlowerThanTheReloadPeriodStillLoads) {
  ASSERT_FALSE(Run({Nav("/index.html")}));
  auto fresh = browser_->NewTabWithTimeout(60s);
  ASSERT_FALSE(fresh->ChromeRun({[](BrowserTab&) { return Error(); }}));  // started at full scale
  utils::clock::SetTimeScaleForTest(0.01);  // 5 s reloads become 50 ms, the 300 s limit 3 s
  for (BrowserTab* tab : {fresh.get(), tab_.get()}) {
    const std::string path = "/delay/600/page2.html";
    const int hits = site_.Hits(path);
    std::string where;
    Error err = tab->ChromeRun({[&](BrowserTab& t) { return RunNavigate(t, site_.Url(path)); },
                                [&](BrowserTab& t) {
                                  return browser::Evaluate(t, "location.pathname", &where);
                                }});
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(where, path);
    EXPECT_EQ(site_.Hits(path) - hits, 1);
  }
  utils::clock::SetTimeScaleForTest(1.0);
}

// Page loads of one host wait for each other beyond its limit, across tabs and threads; each
// still loads.
TEST_F(ActionTest, PageLoadsOfAHostStayWithinItsLimit) {
  const int saved = global_var::HostConcurrency;
  global_var::HostConcurrency = 2;
  std::vector<std::unique_ptr<BrowserTab>> tabs;
  for (int i = 0; i < 5; ++i) tabs.push_back(browser_->NewTabWithTimeout(60s));
  std::vector<std::thread> loads;
  std::vector<std::string> errors(tabs.size());
  for (size_t i = 0; i < tabs.size(); ++i) {
    loads.emplace_back([&, i] {
      const std::string url = site_.Url("/delay/300/page2.html?tab=" + std::to_string(i));
      errors[i] = tabs[i]->ChromeRun({[&](BrowserTab& t) { return RunNavigate(t, url); }}).message();
      // Its browser goes at once: in the per-tab mode the others may be waiting for a slot.
      tabs[i]->ContextCancel();
    });
  }
  for (auto& t : loads) t.join();
  global_var::HostConcurrency = saved;
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(site_.Hits("/delay/300/page2.html"), 5);
  EXPECT_LE(site_.MostDelayedAtOnce(), 2);
}

// A static server's pages (Last-Modified, 304 to a revalidation) with anchors. A navigation counts
// once, whatever its fragment; a fragment change within the open page makes no request and takes
// that page's own status; the page asked for again is revalidated (304) and is the page held.
TEST_F(ActionTest, AnchoredAndRevalidatedPagesLoad) {
  const std::string tall = "<div style=\"height:3000px\"></div>";
  FixtureSite site(FixtureSite::StaticPages{
      {"/a.html", "<html><head><title>A</title></head><body><h1 id=\"top\">A</h1>" + tall +
                      "<h2 id=\"sec2\">two</h2>" + tall + "<h2 id=\"sec3\">three</h2>" + tall +
                      "</body></html>"},
      {"/b.html", "<html><head><title>B</title></head><body><h1 id=\"x\">B</h1></body></html>"},
  });
  // At full time scale: the step reloads a page whose status has not come within its reload
  // period, and a shorter period let a busy machine's slow answers add requests to the counts.
  ASSERT_FALSE(Run({Nav("/index.html")}));
  struct Case {
    const char* what;
    const char* target;     // path and fragment on `site`
    bool fails;             // with the page's 404
    const char* title;      // of the page then open (null: not looked at)
    const char* path;       // whose requests the step makes
    int requests;           // -1: not looked at
    int revalidations;      // 304 answers among them
  };
  const Case cases[] = {
      {"a page with a fragment", "/a.html#sec2", false, "A", "/a.html", 1, 0},
      {"another fragment of the open page", "/a.html#sec3", false, "A", "/a.html", 0, 0},
      {"the same fragment again", "/a.html#sec3", false, "A", "/a.html", -1, 0},
      {"a page without a fragment", "/b.html", false, "B", "/b.html", 1, 0},
      {"the same page again", "/b.html", false, "B", "/b.html", 1, 1},
      {"a fragment of the revalidated page", "/b.html#x", false, "B", "/b.html", 0, 0},
      {"a missing page with a fragment", "/missing.html#x", true, nullptr, "/missing.html", 1, 0},
      {"another fragment of the missing page", "/missing.html#y", true, nullptr, "/missing.html", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = site.Url(c.target);
    const int before = site.Hits(c.path);
    const int before_304 = site.NotModified(c.path);
    EXPECT_EQ(RunNavigateOn(url), c.fails ? "navigate_error:[404], url:[" + url + "]" : "");
    if (c.title != nullptr) {
      EXPECT_EQ(Eval<std::string>("document.title"), c.title);
    }
    const std::string target = c.target;
    const auto hash = target.find('#');
    EXPECT_EQ(Eval<std::string>("location.hash"),
              hash == std::string::npos ? "" : target.substr(hash));
    if (c.requests >= 0) {
      EXPECT_EQ(site.Hits(c.path) - before, c.requests);
    }
    EXPECT_EQ(site.NotModified(c.path) - before_304, c.revalidations);
  }
}

TEST_F(ActionTest, AddressesWrittenAsInABrowserNavigate) {
  ASSERT_FALSE(Run({Nav("/index.html")}));
  // The address the browser reports for a request is the one its parser makes; the navigation
  // waits for the status of that request.
  const char* typed[] = {
      "http://a.example/搜索?q=1",
      "http://a.example/a b?q=a b#f g",
      R"(http://a.example/"<>`{}|\^[]?"<>`{}|\^[]'#"<>`{}|\^[]'#)",
      "http://a.example/%zz?%zz#%zz",
      "http://a.example/p?q=中文&x=é",
      "  http://a.example/x\ty\nz  ",
      "http://a.example/~!$&()*+,;=:@-._?~!$&()*+,;=:@/?-._",
      "http://a.example/\x01\x7f?\x01\x7f",
  };
  for (const char* url : typed) {
    EXPECT_EQ(Eval<std::string>("new URL(" + MarshalJson(Value(url)) + ").href"),
              utils::url::BrowserForm(url))
        << url;
  }
  utils::clock::SetTimeScaleForTest(0.01);  // a status that never matched would time out in 3 s
  struct Case {
    const char* path;
    bool found;
  };
  for (const Case& c : {Case{"/status/200/搜索 页?q=中文 1&a[]={x}&n='1'", true},
                        Case{"/status/404/页", false}}) {
    std::string url = site_.Url(c.path);
    EXPECT_EQ(RunNavigateOn(url), c.found ? "" : "navigate_error:[404], url:[" + url + "]");
    EXPECT_EQ(Eval<std::string>("window.location.href"), utils::url::BrowserForm(url));
  }
}

TEST_F(ActionTest, CookieActionSetsCookiesAndFailsOnABadOne) {
  EXPECT_FALSE(Build("cookie", R"j({"cookies": []})j"));  // nothing to set: no action
  std::string json = MarshalJson(Value{{"cookies", Value::array({Value{{"name", "a"},
                                                                       {"value", "1"},
                                                                       {"domain", "127.0.0.1"},
                                                                       {"path", "/"}}})}});
  ASSERT_FALSE(Run({Build("cookie", json.c_str()), Nav("/index.html")}));
  EXPECT_EQ(Eval<std::string>("document.cookie"), "a=1");
  std::string bad = MarshalJson(Value{{"cookies", Value::array({Value{{"name", "b"},
                                                                      {"value", "1"},
                                                                      {"domain", ""},
                                                                      {"path", "/"}}})}});
  EXPECT_TRUE(Run({Build("cookie", bad.c_str())}));
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::user_action

/*
 * Checks how configured cookies are merged with a parent's, turned into browser parameters and
 * read back. The first tests need no browser. The last one opens a real tab on a local fixture
 * site, sets the cookies, navigates, and reads them twice into a list shared with the action.
 * Expiry is computed when the set action is built and not when it runs, which is why the tests
 * measure time around the building.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "support/browser_test_env.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/page_cookie/page_cookie.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"

namespace trawlmate::spider_engine::chrome_action::component::page_cookie {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using browser::BrowserTab;
using testing::FixtureSite;
using utils::Context;

CookieConf C(std::string name, std::string value, std::string domain = "127.0.0.1",
             std::optional<int64_t> expires = std::nullopt) {
  CookieConf c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.Domain = std::move(domain);
  c.Path = "/";
  c.Expires = expires;
  return c;
}

// Names are unique after the merge. A configured cookie beats a parent's of the same name; among
// configured ones the later wins, among parent ones the first, even when the domains differ.
TEST(PageCookie, MergeByName) {
  auto merged = MergeByName({C("a", "1"), C("b", "1"), C("a", "2")},
                            {C("a", "parent"), C("c", "p1"), C("c", "p2", "other.host")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Value, "2");  // the later configured one
  EXPECT_EQ(merged[1].Name, "b");
  EXPECT_EQ(merged[2].Value, "p1");  // the first parent one of its name
  CookieConfs none;
  // With nothing configured and nothing from a parent, the action is empty and tests as false.
  EXPECT_FALSE(none.SetCookiesAction(Value::object(), {}));
}

TEST(PageCookie, ExpiryTakenWhenBuilt) {
  auto built = utils::clock::Now();
  double now = std::floor(std::chrono::duration<double>(built.time_since_epoch()).count());
  Value p = CookieParams({C("a", "1", "h", 60), C("b", "1")}, built);
  EXPECT_EQ(p[0]["expires"].get<double>(), now + 60);
  // A cookie with no expiry of its own gets 31104000 seconds, which is 360 days of 86400.
  EXPECT_EQ(p[1]["expires"].get<double>(), now + 31104000);
  EXPECT_FALSE(p[0].contains("secure"));
}

TEST(PageCookie, DecodeError) {
  CookieConfs c;
  Error err = c.DecodeAndCheck(Value::parse(R"j({"cookies": [{"name": 3}]})j"), 9);
  EXPECT_TRUE(err);
  // The key "Name" fills the same field as "name": keys are matched without regard to case.
  EXPECT_FALSE(c.DecodeAndCheck(Value::parse(R"j({"cookies": [{"Name": "x", "secure": true, "expires": 5}]})j"), 9));
  ASSERT_EQ(c.Cookies.size(), 1u);
  EXPECT_EQ(c.Cookies[0].Name, "x");
  EXPECT_EQ(c.Cookies[0].Secure, true);
  EXPECT_EQ(c.Cookies[0].Expires, 5);
}

TEST(PageCookie, SetBeforeNavigationAndReadBack) {
  FixtureSite site;
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  CookieConfs conf;
  ASSERT_FALSE(conf.DecodeAndCheck(
      Value::parse(R"j({"cookies": [{"name": "conf", "value": "c1", "domain": "127.0.0.1", "path": "/", "expires": 60},
                                   {"name": "shared", "value": "mine", "domain": "127.0.0.1", "path": "/"}]})j"),
      1));
  Value ctx_map{{"task_id", 1}, {"biz_id", "1"}, {"depth", 1}, {"describe", "d"}};
  auto current = std::make_shared<std::vector<CookieConf>>();
  auto epoch_seconds = [] { return std::chrono::duration<double>(utils::clock::Now().time_since_epoch()).count(); };
  // Expiry is fixed when the action is built; the run after it may take seconds on a loaded machine.
  double lowest = std::floor(epoch_seconds());
  // "shared" is both configured and given by the parent, so the configured "mine" must survive,
  // while "parent_only" is added.
  auto set = conf.SetCookiesAction(ctx_map, {C("shared", "parent"), C("parent_only", "p")});
  double highest = std::floor(epoch_seconds());
  Value raw;
  // The order matters: the cookies are set before the navigation and read after it, when the page
  // has added "login".
  ASSERT_FALSE(tab->ChromeRun({
      set,
      [&](BrowserTab& t) { return user_action::RunNavigate(t, site.Url("/set-cookie-secure?login=yes")); },
      conf.GetCookiesAction(ctx_map, current),
      [&](BrowserTab& t) {
        auto r = browser::GetCookies(t);
        raw = r.value;
        return r.err;
      },
  }));
  std::map<std::string, CookieConf> by_name;
  for (const auto& c : *current) by_name[c.Name] = c;
  // conf, shared, parent_only and login.
  ASSERT_EQ(by_name.size(), 4u) << MarshalJson(raw);
  EXPECT_EQ(by_name["shared"].Value, "mine");
  EXPECT_EQ(by_name["parent_only"].Value, "p");
  EXPECT_EQ(by_name["login"].Value, "yes");
  EXPECT_EQ(by_name["login"].Secure, true);
  EXPECT_EQ(by_name["conf"].Secure, false);
  EXPECT_FALSE(by_name["login"].Expires);
  for (const auto& c : raw) {
    // Only these two lifetimes are checked: the configured 60 seconds and the default. The other
    // cookies get 0 and are skipped.
    double lifetime = c["name"] == "conf" ? 60 : c["name"] == "shared" ? 31104000 : 0;
    if (lifetime == 0) continue;
    double expires = c["expires"].get<double>();
    // The start time was rounded down at some moment between lowest and highest, so the expiry
    // must lie between those two plus the lifetime.
    EXPECT_GE(expires, lowest + lifetime) << c["name"];
    EXPECT_LE(expires, highest + lifetime) << c["name"];
  }
  // A second read appends again.
  ASSERT_FALSE(tab->ChromeRun({conf.GetCookiesAction(ctx_map, current)}));
  EXPECT_EQ(current->size(), 8u);
  // Both are ended before the counts below, which expect no browser process and no profile
  // directory to remain.
  tab->ContextCancel();
  b->ContextCancel();
  EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
  EXPECT_EQ(testing::LeftoverProfiles(), 0);
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::page_cookie

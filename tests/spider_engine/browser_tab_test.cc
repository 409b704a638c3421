/*
 * Drives one real browser tab through a page load, a script evaluation and a load that never
 * finishes, then checks that closing it leaves nothing behind.
 */
#include <gtest/gtest.h>

#include "browser_test_env.h"
#include "spider_engine/browser/page.h"

namespace trawlmate::spider_engine::browser {
namespace {

using namespace std::chrono_literals;
using testing::FixtureSite;

TEST(Smoke, NavigateEvaluate) {
  FixtureSite site;
  auto b = Browser::NewBrowser(utils::Context::Background());
  auto tab = b->NewTabWithTimeout(30s);
  std::string title;
  Error err = tab->ChromeRun({
      [&](BrowserTab& t) { return NavigateAndWait(t, site.Url("/index.html")); },
      [&](BrowserTab& t) { return Evaluate(t, "document.title", &title); },
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(title, "Fixture index");
  auto start = utils::clock::SteadyNow();
  err = tab->ChromeRun({[&](BrowserTab& t) {
    // The limit is a point in time, not a duration: 3 s from now, shorter than the tab's 30 s,
    // because the site never answers this path.
    return NavigateAndWait(t, site.Url("/hang"), utils::clock::SteadyNow() + 3s);
  }});
  std::cerr << "hang: " << err.message() << " after "
            << utils::clock::FormatDuration(utils::clock::SteadyNow() - start) << "\n";
  tab->ContextCancel();
  b->ContextCancel();
  // Counted only after both cancels, since a browser still open would show up here.
  EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
  EXPECT_EQ(testing::ZombieChildren(), 0);
  EXPECT_EQ(testing::LeftoverProfiles(), 0);
}

}  // namespace
}  // namespace trawlmate::spider_engine::browser

// Tabs as browser contexts of one shared browser: what one tab stores stays its own, a page or a
// browser that fails takes down only what it holds, and nothing is left once the launcher ends.
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/metrics.h"
#include "global_var/settings.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/browser/shared_browser.h"
#include "support/browser_test_env.h"
#include "utils/pool/worker_pool.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::browser {
namespace {

using namespace std::chrono_literals;
using testing::FixtureSite;
using utils::Context;

class SharedTabTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::clock::SetTimeScaleForTest(1.0); }
  void TearDown() override {
    utils::clock::SetTimeScaleForTest(1.0);
    testing::ExpectNoBrowserLeft();
    EXPECT_EQ(client::metrics::Global().BrowserContextsOpen().Value(), 0);
  }
  static std::shared_ptr<Browser> Launcher() {
    return Browser::NewBrowser(Context::Background(), BrowserMode::kShared);
  }
  Action Go(const std::string& path) const {
    return [url = site.Url(path)](BrowserTab& t) { return NavigateAndWait(t, url); };
  }
  static Action Eval(const std::string& expression, std::string* out) {
    return [expression, out](BrowserTab& t) { return Evaluate(t, expression, out); };
  }
  // Runs a fetch that the fixture site never answers; returns once it is waiting there.
  std::future<Error> Hang(BrowserTab& tab) {
    const int before = site.Hits("/hang");
    auto running = std::async(std::launch::async, [&tab] {
      Value v;
      return tab.ChromeRun({[&](BrowserTab& t) {
        return Evaluate(t, "fetch('/hang').then(r => r.text())", &v, /*await_promise=*/true);
      }});
    });
    site.WaitForHits("/hang", before + 1);
    return running;
  }
  FixtureSite site;
};

// Two hundred tabs, ten at a time, each storing its own cookie (through the cookie step's
// protocol call) and local-storage value on the same site: every tab starts with nothing and reads
// back only its own, and all of them ran in one browser.
TEST_F(SharedTabTest, TabsOfOneBrowserSeeNothingOfEachOther) {
  auto b = Launcher();
  utils::WorkerPool pool("isolation", 10);
  std::mutex mu;
  std::vector<std::string> wrong;
  std::set<int> pids;
  for (int i = 0; i < 200; ++i) {
    pool.Submit([&, i] {
      const std::string own = "v" + std::to_string(i);
      auto tab = b->NewTabWithTimeout(60s);
      std::string before, after, cookies;
      Error err = tab->ChromeRun(
          {Go("/index.html"), Eval("document.cookie + '|' + (localStorage.getItem('k') ?? '')", &before),
           [&](BrowserTab& t) {
             return SetCookies(t, Value::array({Value{{"name", "k"}, {"value", own},
                                                      {"url", site.Url("/")}}}));
           },
           Eval("localStorage.setItem('k', '" + own + "'), ''", &after),
           // A new document of the same site: the stored values are read back from the context.
           Go("/page2.html"), Eval("document.cookie + '|' + localStorage.getItem('k')", &after),
           [&](BrowserTab& t) {
             auto r = GetCookies(t);
             if (r.err) return r.err;
             for (const auto& c : r.value) cookies += c.value("name", "") + "=" + c.value("value", "") + ";";
             return Error();
           }});
      std::lock_guard lock(mu);
      pids.insert(tab->BrowserPid());
      if (err || before != "|" || after != "k=" + own + "|" + own || cookies != "k=" + own + ";") {
        wrong.push_back(fmt::format("tab {}: err [{}], before [{}], after [{}], cookies [{}]", i,
                                    err.message(), before, after, cookies));
      }
      tab->ContextCancel();
    });
  }
  pool.Stop();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " tabs, first: " << wrong.front();
  EXPECT_EQ(pids.size(), 1u);
  b->ContextCancel();
}

// The shared browser killed while tabs wait on their pages: each of them fails at once with the
// error that says so, the next tabs run in a new browser, and the dead one is reaped.
TEST_F(SharedTabTest, AKilledBrowserFailsItsOpenTabsAndTheNextOnesStartANewOne) {
  auto b = Launcher();
  std::vector<std::unique_ptr<BrowserTab>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(b->NewTabWithTimeout(120s));
    ASSERT_FALSE(open.back()->ChromeRun({Go("/index.html")}));
  }
  std::vector<std::future<Error>> waiting;
  for (auto& tab : open) waiting.push_back(Hang(*tab));
  const int old_pid = open.front()->BrowserPid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  for (auto& w : waiting) {
    Error err = w.get();
    EXPECT_EQ(err.message().rfind(kSharedBrowserEnded, 0), 0u) << err.message();
  }
  for (int i = 0; i < 3; ++i) {
    auto tab = b->NewTabWithTimeout(60s);
    std::string title;
    Error err = tab->ChromeRun({Go("/index.html"), Eval("document.title", &title)});
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(title, "Fixture index");
    EXPECT_NE(tab->BrowserPid(), old_pid);
    tab->ContextCancel();
  }
  EXPECT_NE(::kill(old_pid, 0), 0);  // reaped, not a zombie
  for (auto& tab : open) tab->ContextCancel();
  b->ContextCancel();
}

// A page whose renderer crashes fails its own tab only; the tab starts over in a new context of
// the same browser.
TEST_F(SharedTabTest, ACrashedPageFailsOnlyItsOwnTab) {
  auto b = Launcher();
  auto crashing = b->NewTabWithTimeout(120s);
  auto other = b->NewTabWithTimeout(120s);
  ASSERT_FALSE(crashing->ChromeRun({Go("/index.html")}));
  ASSERT_FALSE(other->ChromeRun({Go("/index.html")}));
  auto waiting = Hang(*crashing);
  crashing->Send("Page.navigate", Value{{"url", "chrome://crash"}});
  EXPECT_EQ(waiting.get().message(), kPageCrashed);
  std::string title;
  EXPECT_FALSE(other->ChromeRun({Eval("document.title", &title)}));
  EXPECT_EQ(title, "Fixture index");
  const int pid = crashing->BrowserPid();
  crashing->TimeoutCheckAndRefresh();
  title.clear();
  EXPECT_FALSE(crashing->ChromeRun({Go("/page2.html"), Eval("document.title", &title)}));
  EXPECT_FALSE(title.empty());
  EXPECT_EQ(crashing->BrowserPid(), pid);
  crashing->ContextCancel();
  other->ContextCancel();
  b->ContextCancel();
}

// A browser serves its share of contexts; the next tab gets a new one, and the old one ends with
// its last tab.
TEST_F(SharedTabTest, ABrowserServesItsShareOfContextsThenANewOneTakesOver) {
  utils::OnExit restore{[saved = global_var::SharedBrowserContexts] {
    global_var::SharedBrowserContexts = saved;
  }};
  global_var::SharedBrowserContexts = 3;
  auto b = Launcher();
  std::vector<int> pids;
  auto kept = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(kept->ChromeRun({}));
  pids.push_back(kept->BrowserPid());
  for (int i = 1; i < 7; ++i) {
    auto tab = b->NewTabWithTimeout(60s);
    ASSERT_FALSE(tab->ChromeRun({Go("/index.html")}));
    pids.push_back(tab->BrowserPid());
    tab->ContextCancel();
  }
  EXPECT_EQ(pids, (std::vector<int>{pids[0], pids[0], pids[0], pids[3], pids[3], pids[3], pids[6]}));
  EXPECT_NE(pids[0], pids[3]);
  EXPECT_NE(pids[3], pids[6]);
  EXPECT_NE(::kill(pids[3], 0), 0);  // no tab of it is left
  EXPECT_EQ(::kill(pids[0], 0), 0);  // its first tab still is
  kept->ContextCancel();
  EXPECT_NE(::kill(pids[0], 0), 0);
  b->ContextCancel();
}

// A browser that stops answering is ended when a tab's deadline passes and the disposal of its
// context gets no answer; its other tabs fail at once and the next tab gets a new browser.
TEST_F(SharedTabTest, ABrowserThatStopsAnsweringIsEndedAtATabsDeadline) {
  auto b = Launcher();
  auto late = b->NewTabWithTimeout(120s);
  auto other = b->NewTabWithTimeout(120s);
  ASSERT_FALSE(late->ChromeRun({Go("/index.html")}));
  ASSERT_FALSE(other->ChromeRun({Go("/index.html")}));
  const int pid = late->BrowserPid();
  auto waiting = Hang(*other);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  utils::clock::SetTimeScaleForTest(0.01);  // the close grace becomes 30 ms
  late->BrowserTabCtx()->Cancel();          // as its deadline passing does
  late->TimeoutCheckAndRefresh();
  Error err = waiting.get();
  EXPECT_EQ(err.message().rfind(kSharedBrowserEnded, 0), 0u) << err.message();
  EXPECT_NE(::kill(pid, 0), 0);
  utils::clock::SetTimeScaleForTest(1.0);
  std::string title;
  EXPECT_FALSE(late->ChromeRun({Go("/index.html"), Eval("document.title", &title)}));
  EXPECT_EQ(title, "Fixture index");
  EXPECT_NE(late->BrowserPid(), pid);
  late->ContextCancel();
  other->ContextCancel();
  b->ContextCancel();
}

}  // namespace
}  // namespace trawlmate::spider_engine::browser

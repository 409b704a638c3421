#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/browser_test_env.h"
#include "client/metrics.h"
#include "global_var/settings.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/browser/process_table.h"
#include "utils/pool/worker_pool.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::browser {
namespace {

using namespace std::chrono_literals;
using testing::FixtureSite;
using utils::Context;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The state letter /proc shows for a process ('Z' for a zombie), or 0 when there is none.
char ProcState(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The renderer processes a browser started.
std::vector<int> RendererPids(int browser_pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadAll(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != browser_pid) {
      continue;
    }
    if (ReadAll(e.path().string() + "/cmdline").find("--type=renderer") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class TabTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::clock::SetTimeScaleForTest(1.0); }
  void TearDown() override {
    utils::clock::SetTimeScaleForTest(1.0);
    testing::ExpectNoBrowserLeft();
  }
  static Action Go(const std::string& url) {
    return [url](BrowserTab& t) { return NavigateAndWait(t, url); };
  }
  FixtureSite site;
};

TEST_F(TabTest, ExecutableIsTheSettingOrFoundOnTheSearchPath) {
  EXPECT_EQ(ResolveExecPath("sh"), LookPath("sh"));
  EXPECT_EQ(ResolveExecPath("/no/such/chrome"), "/no/such/chrome");
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(ResolveExecPath(""), "google-chrome");
  ::setenv("PATH", saved.c_str(), 1);
  // With the search path as installed, the cheap headless shell comes first.
  EXPECT_NE(ResolveExecPath("").find("headless"), std::string::npos);
}

TEST_F(TabTest, ProfilesGoToTmpdirElseShmWithRoomElseTmp) {
  std::string saved = std::getenv("TMPDIR");
  EXPECT_EQ(ProfileRoot(), saved);
  ::unsetenv("TMPDIR");
  std::string root = ProfileRoot();
  ::setenv("TMPDIR", saved.c_str(), 1);
  // This machine's /dev/shm is a memory file system with room; elsewhere /tmp is the fallback.
  struct statvfs fs {};
  bool shm_has_room = ::statvfs("/dev/shm", &fs) == 0 &&
                      static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) >= 1 << 30;
  EXPECT_EQ(root, shm_has_room ? "/dev/shm" : "/tmp");
}

TEST_F(TabTest, MissingOrBrokenExecutableFailsTheFirstRun) {
  std::string not_exec = testing::TestTmpDir() + "/not-executable";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  for (const std::string& path : {std::string("/no/such/chrome"), not_exec}) {
    auto b = Browser::NewBrowserWith(Context::Background(), path, DefaultFlags());
    auto tab = b->NewTabWithTimeout(30s);
    Error err = tab->ChromeRun({});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("[Browser] start chrome:[" + path + "]"), std::string::npos)
        << err.message();
  }
  std::filesystem::remove(not_exec);
  // Empty setting with nothing on the search path: "google-chrome" is tried and fails.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto b = Browser::NewBrowserWith(Context::Background(), "", DefaultFlags());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(b->exec_path(), "google-chrome");
  EXPECT_TRUE(b->NewTabWithTimeout(30s)->ChromeRun({}));
}

TEST_F(TabTest, BrowserThatNeverReportsItsEndpointFailsAtTheLimit) {
  std::string fake = testing::TestTmpDir() + "/silent-browser";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  utils::clock::SetTimeScaleForTest(0.01);  // the 20 s limit becomes 200 ms
  auto b = Browser::NewBrowserWith(Context::Background(), fake, DefaultFlags());
  auto tab = b->NewTabWithTimeout(30s);
  Error err = tab->ChromeRun({});
  // The fake never reports and lives for a minute: only the shrunk limit gives this message.
  EXPECT_NE(err.message().find("did not report its DevTools endpoint within 200ms"),
            std::string::npos)
      << err.message();
  std::filesystem::remove(fake);
}

TEST_F(TabTest, RunsActionsInOrderAndStopsAtTheFirstError) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  std::vector<int> order;
  Error err = tab->ChromeRun({
      Go(site.Url("/index.html")),
      [&](BrowserTab&) { order.push_back(1); return Error(); },
      [&](BrowserTab&) { order.push_back(2); return Error::Msg("second failed"); },
      [&](BrowserTab&) { order.push_back(3); return Error(); },
  });
  EXPECT_EQ(err.message(), "second failed");
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(tab->Started());
  // The abort of an action is caught with its stack; the tab stays usable.
  err = tab->ChromeRun({[](BrowserTab&) -> Error { throw std::runtime_error("boom"); }});
  EXPECT_TRUE(err.Is(ErrorKind::kAbort));
  EXPECT_EQ(err.message().rfind("[ChromeRun] recovered from panic: boom\n", 0), 0u) << err.message();
  EXPECT_GT(err.message().size(), std::string("[ChromeRun] recovered from panic: boom\n").size());
  std::string title;
  EXPECT_FALSE(tab->ChromeRun({[&](BrowserTab& t) { return Evaluate(t, "document.title", &title); }}));
  EXPECT_EQ(title, "Fixture index");
  tab->ContextCancel();
  tab->ContextCancel();  // twice is harmless
  b->ContextCancel();
}

// The sockets ("socket:[inode]") the process `pid` ("self" for this one) has open.
std::set<std::string> SocketsOf(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// The processes (not zombies) of the browser `browser_pid`: its process group, the browser and
// the helpers it started.
std::vector<std::string> ProcessesOfBrowser(int browser_pid) {
  std::vector<std::string> out;
  spider_engine::browser::proc::ForEach([&](const spider_engine::browser::proc::Stat& st) {
    if (st.state != 'Z' && st.pgrp == browser_pid) out.push_back(std::to_string(st.pid));
  });
  return out;
}

// The service's sockets are open, not closed on exec, as the server's own are (a listener and
// a connection on each side): none of them reaches any process of a browser.
TEST_F(TabTest, BrowsersHoldNoSocketOfTheProcess) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::set<std::string> mine = SocketsOf("self");
  ASSERT_GE(mine.size(), 3u);

  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  const std::vector<std::string> procs = ProcessesOfBrowser(tab->BrowserPid());
  ASSERT_GE(procs.size(), 2u);  // the browser and its helpers
  for (const std::string& pid : procs) {
    for (const std::string& socket : SocketsOf(pid)) {
      EXPECT_EQ(mine.count(socket), 0u) << "process " << pid << " holds " << socket;
    }
  }
  tab->ContextCancel();
  b->ContextCancel();
  for (int fd : {accepted, client, listener}) ::close(fd);
}

// Beyond the ceiling on browsers a tab waits for one to end, shown by the gauge of waiting tabs:
// its wait ends with its run (the launcher), and a tab that gets a browser after waiting has its
// whole time-out from then on.
TEST_F(TabTest, TabsBeyondTheCeilingWaitForABrowser) {
  utils::OnExit restore{[saved = global_var::MaxBrowsers] { global_var::MaxBrowsers = saved; }};
  global_var::MaxBrowsers = 1;
  auto& waiting = client::metrics::Global().BrowsersWaiting();
  // The limit is reached only when the awaited queue never shows.
  auto await_waiting = [&](double n) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (waiting.Value() != n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return waiting.Value() == n;
  };
  auto first = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto holder = first->NewTabWithTimeout(60s);
  ASSERT_FALSE(holder->ChromeRun({}));

  // A tab of another run waits until that run ends.
  auto ended = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto given_up = ended->NewTabWithTimeout(60s);
  auto gave_up = std::async(std::launch::async, [&] { return given_up->ChromeRun({}); });
  ASSERT_TRUE(await_waiting(1));
  ended->ContextCancel();
  Error err = gave_up.get();
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.message();
  EXPECT_FALSE(given_up->Started());
  EXPECT_EQ(waiting.Value(), 0);

  // A tab whose time-out passes while it waits still runs once the first browser ends. The
  // time-out leaves room for a browser start on a loaded machine.
  auto later = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto patient = later->NewTabWithTimeout(20s);
  const auto first_deadline = patient->BrowserTabCtx();
  std::string title;
  auto ran = std::async(std::launch::async, [&] {
    return patient->ChromeRun({Go(site.Url("/index.html")), [&](BrowserTab& t) {
                                 return Evaluate(t, "document.title", &title);
                               }});
  });
  ASSERT_TRUE(await_waiting(1));
  EXPECT_TRUE(first_deadline->Wait(1h).Is(ErrorKind::kDeadline));
  EXPECT_FALSE(patient->Started());
  holder->ContextCancel();
  err = ran.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(title, "Fixture index");
  EXPECT_EQ(waiting.Value(), 0);
  patient->ContextCancel();
  for (auto* b : {first.get(), ended.get(), later.get()}) b->ContextCancel();
}

TEST_F(TabTest, EvaluateDecodesResultsAndReportsScriptErrors) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  bool flag = false;
  double num = 0;
  std::string text;
  Value any;
  struct Case {
    std::string expr;
    std::function<Error(BrowserTab&, const std::string&)> run;
    std::string want_err;  // empty: fine
  };
  auto as_bool = [&](BrowserTab& t, const std::string& e) { return Evaluate(t, e, &flag); };
  auto as_num = [&](BrowserTab& t, const std::string& e) { return Evaluate(t, e, &num); };
  auto as_text = [&](BrowserTab& t, const std::string& e) { return Evaluate(t, e, &text); };
  auto as_any = [&](BrowserTab& t, const std::string& e) { return Evaluate(t, e, &any); };
  std::vector<Case> cases = {
      {"1 + 1 === 2", as_bool, ""},
      {"undefined", as_bool, kUndefinedValue},
      {"null", as_num, kNullValue},
      {"null", as_text, kNullValue},
      {"'x'", as_bool, "cannot decode a string value into a boolean"},
      {"throw new Error('nope')", as_text, "nope"},
      {"({a: [1, 'b']})", as_any, ""},
      {"null", as_any, ""},
      {"$('#title') !== null", as_bool, ""},  // the console's command-line API
  };
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  for (const auto& c : cases) {
    Error err = tab->ChromeRun({[&](BrowserTab& t) { return c.run(t, c.expr); }});
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.expr << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.want_err), std::string::npos) << c.expr << ": " << err.message();
    }
  }
  EXPECT_EQ(MarshalJson(any), "null");
  // Promise awaiting where asked for.
  ASSERT_FALSE(tab->ChromeRun({[&](BrowserTab& t) {
    return Evaluate(t, "new Promise(r => setTimeout(() => r('later'), 20))", &text, true);
  }}));
  EXPECT_EQ(text, "later");
}

TEST_F(TabTest, ElementWaitsClicksPropertiesAndScreenshotsWork) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  std::string png;
  std::string body;
  Error err = tab->ChromeRun({
      Go(site.Url("/form.html")),
      [&](BrowserTab& t) -> Error {
        auto el = WaitElement(t, "document.querySelector('#far')", WaitFor::kVisible);
        if (el.err) return el.err;
        return ClickElement(t, el.value);
      },
      [&](BrowserTab& t) -> Error {
        // Appears after a while; the lookup waits for it.
        auto el = WaitElement(t, "document.querySelector('#late')", WaitFor::kExists);
        if (el.err) return el.err;
        auto vanished = WaitElement(t, "document.querySelector('#vanish')", WaitFor::kNotVisible);
        if (vanished.err) return vanished.err;
        auto input = WaitElement(t, "document.querySelector('#name')", WaitFor::kExists);
        if (input.err) return input.err;
        if (Error e = SetProperty(t, input.value, "value", "hello")) return e;
        auto box = WaitElement(t, "document.querySelector('#go')", WaitFor::kVisible);
        if (box.err) return box.err;
        auto shot = ScreenshotElement(t, box.value);
        png = shot.value;
        return shot.err;
      },
  });
  ASSERT_FALSE(err) << err.message();
  bool far_clicked = false;
  std::string value;
  ASSERT_FALSE(tab->ChromeRun({
      [&](BrowserTab& t) { return Evaluate(t, "window.farClicked === true", &far_clicked); },
      [&](BrowserTab& t) { return Evaluate(t, "document.querySelector('#name').value", &value); },
  }));
  EXPECT_TRUE(far_clicked);
  EXPECT_EQ(value, "hello");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // A property that does not keep its value.
  err = tab->ChromeRun({[&](BrowserTab& t) -> Error {
    auto el = WaitElement(t, "document.querySelector('#name')", WaitFor::kExists);
    if (el.err) return el.err;
    return SetProperty(t, el.value, "tagName", "DIV");
  }});
  EXPECT_EQ(err.message().rfind("could not set value on node ", 0), 0u) << err.message();
  // A lookup that never finds its element ends with the tab's deadline.
  auto short_tab = b->NewTabWithTimeout(2s);
  err = short_tab->ChromeRun({Go(site.Url("/index.html")), [](BrowserTab& t) {
                                return WaitElement(t, "document.querySelector('#none')",
                                                   WaitFor::kExists).err;
                              }});
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadline));
}

TEST_F(TabTest, LargeValuesAndBodiesPassAndListenersSeeEvents) {
  // A multi-megabyte value passes the connection in one message.
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  std::string big;
  std::atomic<int> responses{0};
  std::string data_request;
  std::mutex mu;
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html")), [&](BrowserTab& t) {
    t.AddEventListener({"Network.responseReceived"}, [&](std::string_view method, const Value& p) {
      if (method != "Network.responseReceived") return;
      responses++;
      if (p["response"].value("url", "").find("/data.bin") != std::string::npos) {
        std::lock_guard lock(mu);
        data_request = p.value("requestId", "");
      }
    });
    return Evaluate(t, "'x'.repeat(6 * 1024 * 1024)", &big);
  }}));
  EXPECT_EQ(big.size(), 6u * 1024 * 1024);
  bool done = false;
  ASSERT_FALSE(tab->ChromeRun({[&](BrowserTab& t) {
    return Evaluate(t, "fetch('/data.bin').then(r => r.arrayBuffer()).then(() => true)", &done, true);
  }}));
  std::string body;
  std::string id;
  {
    std::lock_guard lock(mu);
    id = data_request;
  }
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(tab->ChromeRun({[&](BrowserTab& t) {
    auto r = GetResponseBody(t, id);
    body = r.value;
    return r.err;
  }}));
  std::ifstream in(std::string(TRAWLMATE_SOURCE_DIR) + "/tests/fixtures/site/data.bin", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, want);
  EXPECT_GE(responses.load(), 1);
  tab->ContextCancel();  // before the listener's captures go away
}

TEST_F(TabTest, PassedDeadlineFailsRunsUntilRefreshStartsAFreshBrowser) {
  // The limit leaves room for a browser start on a loaded machine: the refreshed tab starts a new
  // browser within the same limit. The second tab's deadline passes while the first one's does.
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto tab = b->NewTabWithTimeout(20s);
  auto expired = b->NewTabWithTimeout(20s);
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  ASSERT_FALSE(expired->ChromeRun({Go(site.Url("/index.html"))}));
  // A live tab is left alone.
  auto before = tab->BrowserTabCtx();
  tab->TimeoutCheckAndRefresh();
  EXPECT_EQ(tab->BrowserTabCtx(), before);
  int old_pid = tab->BrowserPid();
  // The tab's deadline ends the wait.
  Error waited = before->Wait(1h);
  EXPECT_EQ(waited.message(), "context deadline exceeded");
  EXPECT_TRUE(waited.Is(ErrorKind::kDeadline));
  EXPECT_EQ(tab->ChromeRun({Go(site.Url("/index.html"))}).message(), "context deadline exceeded");
  tab->TimeoutCheckAndRefresh();
  EXPECT_NE(tab->BrowserTabCtx(), before);
  EXPECT_FALSE(tab->BrowserTabCtx()->Done());
  EXPECT_FALSE(tab->Started());
  Error fresh = tab->ChromeRun({Go(site.Url("/page2.html"))});
  ASSERT_FALSE(fresh) << fresh.message();
  EXPECT_NE(tab->BrowserPid(), old_pid);
  EXPECT_NE(::kill(old_pid, 0), 0);  // the old browser is gone
  // Cancelling a tab whose deadline passed skips the graceful close and still ends everything.
  ASSERT_TRUE(expired->BrowserTabCtx()->Wait(1h).Is(ErrorKind::kDeadline));
  expired->ContextCancel();
  tab->ContextCancel();
  b->ContextCancel();
}

TEST_F(TabTest, CancellingATabOrTheLauncherEndsItsBrowsers) {
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto tab = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  auto deadline_ctx = tab->BrowserTabCtx();
  int pid = tab->BrowserPid();
  tab->ContextCancel();
  EXPECT_EQ(deadline_ctx->Err().message(), "context canceled");
  EXPECT_TRUE(deadline_ctx->Err().Is(ErrorKind::kCancelled));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(tab->BrowserTabCtx());
  // The launcher ending ends every browser started from it.
  auto t1 = b->NewTabWithTimeout(60s);
  auto t2 = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(t1->ChromeRun({}));
  ASSERT_FALSE(t2->ChromeRun({}));
  int p1 = t1->BrowserPid(), p2 = t2->BrowserPid();
  b->ContextCancel();
  EXPECT_NE(::kill(p1, 0), 0);
  EXPECT_NE(::kill(p2, 0), 0);
  EXPECT_EQ(t1->ChromeRun({}).message(), "context canceled");
}

TEST_F(TabTest, BrowserKilledFromOutsideFailsTheNextCall) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  ::kill(tab->BrowserPid(), SIGKILL);
  Error err = tab->ChromeRun({[](BrowserTab& t) {
    std::string s;
    return Evaluate(t, "document.title", &s);
  }});
  EXPECT_TRUE(err);
  tab->ContextCancel();
}

// A tab's end reaps and signals only its own browser: not the dead, not yet reaped browser of
// another tab (whose id would then be free for the kernel to hand out again before that tab
// signals it), nor a live one.
TEST_F(TabTest, EndingATabLeavesTheOtherTabsBrowsersAlone) {
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  auto ending = b->NewTabWithTimeout(60s);
  auto dead = b->NewTabWithTimeout(60s);
  auto live = b->NewTabWithTimeout(60s);
  for (BrowserTab* t : {ending.get(), dead.get(), live.get()}) {
    ASSERT_FALSE(t->ChromeRun({Go(site.Url("/index.html"))}));
  }
  const int dead_pid = dead->BrowserPid();
  const int live_pid = live->BrowserPid();
  ::kill(dead_pid, SIGKILL);
  // Waits for the exit without reaping it: the browser stays a zombie for its own tab to reap.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(dead_pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(ProcState(dead_pid), 'Z');

  ending->ContextCancel();
  EXPECT_EQ(ProcState(dead_pid), 'Z');  // still its own tab's to reap
  std::string title;
  EXPECT_FALSE(live->ChromeRun({[&](BrowserTab& t) { return Evaluate(t, "document.title", &title); }}));
  EXPECT_EQ(title, "Fixture index");

  dead->ContextCancel();
  EXPECT_EQ(ProcState(dead_pid), 0);
  live->ContextCancel();
  EXPECT_EQ(ProcState(live_pid), 0);
  b->ContextCancel();
}

// A page whose renderer ends, or whose target closes, fails the call waiting on it (a fetch that
// the server never answers) and every later one at once, long before the tab's deadline; the next
// attempt starts over in a fresh browser.
TEST_F(TabTest, APageThatIsGoneFailsItsCallsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(BrowserTab&)> end_page;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"renderer killed",
       [](BrowserTab& t) {
         for (int pid : RendererPids(t.BrowserPid())) ::kill(pid, SIGKILL);
       },
       kPageCrashed},
      {"crash page", [](BrowserTab& t) { t.Send("Page.navigate", Value{{"url", "chrome://crash"}}); },
       kPageCrashed},
      {"page closed", [](BrowserTab& t) { t.Send("Page.close", Value::object()); }, kPageDetached},
  };
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  for (const auto& c : cases) {
    auto tab = b->NewTabWithTimeout(120s);
    ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))})) << c.name;
    const int hangs = site.Hits("/hang");
    std::thread ender([&] {
      site.WaitForHits("/hang", hangs + 1);
      c.end_page(*tab);
    });
    Value v;
    Error err = tab->ChromeRun({[&](BrowserTab& t) {
      return Evaluate(t, "fetch('/hang').then(r => r.text())", &v, /*await_promise=*/true);
    }});
    ender.join();
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_FALSE(tab->BrowserTabCtx()->Done()) << c.name;
    err = tab->ChromeRun({[&](BrowserTab& t) { return Evaluate(t, "1 + 1", &v); }});
    EXPECT_EQ(err.message(), c.want) << c.name;

    tab->TimeoutCheckAndRefresh();
    EXPECT_FALSE(tab->Started()) << c.name;
    std::string title;
    EXPECT_FALSE(tab->ChromeRun(
        {Go(site.Url("/index.html")), [&](BrowserTab& t) { return Evaluate(t, "document.title", &title); }}));
    EXPECT_EQ(title, "Fixture index") << c.name;
    tab->ContextCancel();
  }
  b->ContextCancel();
}

// A browser that is stuck (stopped) is killed once the graceful close's own limit passes; the
// tear-down does not wait for the tab's deadline.
TEST_F(TabTest, TearingDownAStuckBrowser) {
  auto b = Browser::NewBrowser(Context::Background());
  auto tab = b->NewTabWithTimeout(60s);
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html"))}));
  utils::clock::SetTimeScaleForTest(0.01);  // the close grace becomes 30 ms
  auto deadline_ctx = tab->BrowserTabCtx();
  const int pid = tab->BrowserPid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  tab->ContextCancel();
  // Ended by the tear-down, not by its deadline passing meanwhile.
  EXPECT_EQ(deadline_ctx->Err().message(), "context canceled");
  EXPECT_EQ(ProcState(pid), 0);
  b->ContextCancel();
}

TEST_F(TabTest, FullChromiumThroughChromePath) {
  std::string chromium = LookPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  // The setting is read from CHROME_PATH at start and by the launcher when it is made.
  ::setenv("CHROME_PATH", "chromium", 1);
  ASSERT_FALSE(global_var::Init());
  ::unsetenv("CHROME_PATH");
  auto b = Browser::NewBrowser(Context::Background());
  global_var::SetChromePath("");
  EXPECT_EQ(b->exec_path(), chromium);
  auto tab = b->NewTabWithTimeout(60s);
  std::string title;
  ASSERT_FALSE(tab->ChromeRun({Go(site.Url("/index.html")),
                               [&](BrowserTab& t) { return Evaluate(t, "document.title", &title); }}));
  EXPECT_EQ(title, "Fixture index");
  tab->ContextCancel();
}

// Many tabs through one launcher, five at a time: fine ones, ones whose deadline passes while
// they wait, and ones whose browser is killed from outside. Nothing may be left afterwards.
TEST_F(TabTest, ManyTabsWithDeadlinesAndKillsLeaveNothingBehind) {
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  utils::WorkerPool pool("stress", 5);
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < 50; ++i) {
    pool.Submit([&, i] {
      auto tab = b->NewTabWithTimeout(i % 10 == 3 ? 1500ms : 60s);
      std::string title;
      Actions actions = {Go(site.Url("/index.html")),
                         [&](BrowserTab& t) { return Evaluate(t, "document.title", &title); }};
      if (i % 10 == 3) {
        actions.push_back([](BrowserTab& t) {
          return WaitElement(t, "document.querySelector('#never')", WaitFor::kExists).err;
        });
      }
      if (i % 10 == 7) {
        actions.push_back([](BrowserTab& t) {
          ::kill(t.BrowserPid(), SIGKILL);
          std::string s;
          return Evaluate(t, "document.title", &s);
        });
      }
      Error err = tab->ChromeRun(actions);
      (err ? failed : ok)++;
      tab->ContextCancel();
    });
  }
  pool.Stop();
  b->ContextCancel();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(failed.load(), 10);
}

}  // namespace
}  // namespace trawlmate::spider_engine::browser

namespace trawlmate::spider_engine::browser {
namespace {
// Deadlines that pass at every point of the start and of the first navigation.
TEST_F(TabTest, DeadlinePassingAnywhereInTheStartLeavesNoProcess) {
  auto b = Browser::NewBrowser(Context::Background(), BrowserMode::kPerTab);
  for (int ms = 100; ms <= 1500; ms += 140) {
    auto tab = b->NewTabWithTimeout(std::chrono::milliseconds(ms));
    (void)tab->ChromeRun({Go(site.Url("/index.html"))});
    tab.reset();
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0) << ms << " ms";
  }
}
}  // namespace
}  // namespace trawlmate::spider_engine::browser

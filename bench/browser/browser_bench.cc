// Tabs per second of the browser layer: N tabs, each a fresh browser (start, viewport, cookies,
// navigate to a fixture page, five evaluations, read cookies, close), at a given concurrency.
// Reports the median and 95th percentile per phase, our own CPU time per tab, the whole machine's
// CPU time per tab (browsers included) and the round trip of one evaluation.
// Usage: browser_bench <tabs> <concurrency> <page url> [chrome path]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/cpu_usage.h"
#include "spider_engine/browser/browser.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/page_cookie/page_cookie.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "utils/pool/worker_pool.h"

using namespace trawlmate;
using namespace trawlmate::spider_engine;
using namespace std::chrono_literals;
namespace ua = chrome_action::component::user_action;
namespace pc = chrome_action::component::page_cookie;

namespace {

using bench::CpuSeconds;
using bench::MachineCpuSeconds;
using bench::Seconds;

// Converts through a floating-point duration, so fractions of a millisecond survive.
double Ms(utils::clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

rusage Self() { return bench::Usage(RUSAGE_SELF); }

// Nearest-rank percentile. The vector comes by value, so sorting leaves the caller's samples in
// order. With 20 samples, p = .95 gives 0.95 * 19 + 0.5 = 18.55, cut to index 18, the second
// largest; p = .5 gives index 10, the upper of the two middle ones. No samples yields 0, which is
// what the wall-time phases print when every tab failed.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the argument count check, which would turn this single argument away with
  // the usage text.
  if (argc == 2 && std::string(argv[1]) == "--print-flags") {
    for (const auto& f : browser::DefaultFlags()) std::printf("%s\n", f.c_str());
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <tabs> <concurrency> <page url> [chrome path]\n", argv[0]);
    return 2;
  }
  int tabs = std::atoi(argv[1]);
  int conc = std::atoi(argv[2]);
  std::string url = argv[3];
  std::string chrome = argc > 4 ? argv[4] : "";
  // Done before the first browser starts, so that orphaned browser processes are handed to this
  // process to reap; RUSAGE_CHILDREN counts only children that have been waited for.
  browser::BecomeChildSubreaper();
  auto b = browser::Browser::NewBrowserWith(utils::Context::Background(), chrome,
                                            browser::DefaultFlags());
  auto page_scale = ua::GetService("page_scale", Value::object(), 1).value;
  // The url is a placeholder: each job supplies the real address under biz_id in its ContextMap.
  auto navigate = ua::GetService("navigate", Value{{"url", "$biz_id"}}, 1).value;
  pc::CookieConfs cookies;
  (void)cookies.DecodeAndCheck(Value::parse(R"({"cookies": [{"name": "sid", "value": "abc",
      "domain": "127.0.0.1", "path": "/"}]})"), 1);

  // Guards the sample vectors and the failure count, which the pool's jobs share.
  std::mutex mu;
  // These get an entry for every tab, failed ones included, while the wall-time vectors below hold
  // successful tabs only.
  std::vector<double> cpu_start, cpu_nav, cpu_eval, cpu_close;
  std::vector<double> start_ms, nav_ms, eval_ms, close_ms, total_ms;
  int failures = 0;
  utils::WorkerPool pool("bench", static_cast<size_t>(conc));
  // The baselines are read after the setup above, so its cost stays out of the per-tab figures.
  rusage self0 = Self();
  rusage children0 = bench::Usage(RUSAGE_CHILDREN);
  double machine0 = MachineCpuSeconds();
  auto t0 = utils::clock::SteadyNow();
  for (int i = 0; i < tabs; ++i) {
    // Captures main's locals by reference, so they must outlive every job. The loop counter is not
    // used inside; a job that needed it would have to copy it, since it changes while jobs are
    // queued.
    pool.Submit([&] {
      auto a = utils::clock::SteadyNow();
      // This is the CPU time of the whole process, so with several tabs in flight a phase also
      // picks up the work of the others.
      double ca = CpuSeconds(Self());
      auto tab = b->NewTabWithTimeout(60s);
      // An empty action list makes the browser's start a phase of its own.
      Error err = tab->ChromeRun({});
      auto s = utils::clock::SteadyNow();
      double cs = CpuSeconds(Self());
      chrome_action::model::param::ActionParam param;
      param.ContextMap = Value{{"task_id", 1}, {"biz_id", url}, {"depth", 1}, {"describe", "bench"}};
      if (!err) {
        // The cookie is set ahead of the navigation so that the page request can already carry it.
        err = tab->ChromeRun({page_scale->GetAction(param), cookies.SetCookiesAction(param.ContextMap, {}),
                              navigate->GetAction(param)});
      }
      auto n = utils::clock::SteadyNow();
      double cn = CpuSeconds(Self());
      if (!err) {
        browser::Actions evals;
        for (int k = 0; k < 5; ++k) {
          evals.push_back([](browser::BrowserTab& t) {
            std::string title;
            return browser::Evaluate(t, "document.title + document.querySelectorAll('li').length", &title);
          });
        }
        // Reading the cookies runs in the same batch, so the evaluate phase covers it as well as
        // the five evaluations.
        evals.push_back(cookies.GetCookiesAction(param.ContextMap, param.CurrentCookies));
        err = tab->ChromeRun(evals);
      }
      auto e = utils::clock::SteadyNow();
      double ce = CpuSeconds(Self());
      // Reached after a failure too, so a failed tab is closed like the others.
      tab->ContextCancel();
      auto c = utils::clock::SteadyNow();
      double cc = CpuSeconds(Self());
      // Locked only after the last stamp, so waiting for other jobs is not counted as close time.
      std::lock_guard lock(mu);
      cpu_start.push_back((cs - ca) * 1000);
      cpu_nav.push_back((cn - cs) * 1000);
      cpu_eval.push_back((ce - cn) * 1000);
      cpu_close.push_back((cc - ce) * 1000);
      if (err) {
        ++failures;
        std::fprintf(stderr, "tab failed: %s\n", err.message().c_str());
        return;
      }
      start_ms.push_back(Ms(s - a));
      nav_ms.push_back(Ms(n - s));
      eval_ms.push_back(Ms(e - n));
      close_ms.push_back(Ms(c - e));
      total_ms.push_back(Ms(c - a));
    });
  }
  // Everything below reads the vectors and the failure count without the lock, which relies on no
  // job running past this point.
  pool.Stop();
  double wall = std::chrono::duration<double>(utils::clock::SteadyNow() - t0).count();
  rusage self1 = Self();
  double machine_cpu = MachineCpuSeconds() - machine0;
  // This process and its browsers (every browser is reaped here), whatever else the machine runs.
  rusage children1 = bench::Usage(RUSAGE_CHILDREN);
  double cpu = CpuSeconds(self1) - CpuSeconds(self0);
  double tree_cpu = cpu + CpuSeconds(children1) - CpuSeconds(children0);
  // The kernel's part of our CPU time: system calls, wake-ups, page faults.
  double system_cpu = Seconds(self1.ru_stime) - Seconds(self0.ru_stime);
  // Voluntary and involuntary switches together.
  long switches = self1.ru_nvcsw + self1.ru_nivcsw - self0.ru_nvcsw - self0.ru_nivcsw;
  // Minor faults only; those that needed disk reads are not included.
  long faults = self1.ru_minflt - self0.ru_minflt;

  // One evaluation round trip, measured on a single warm tab.
  std::vector<double> rtt;
  {
    // Opened after the totals were taken, so this part adds nothing to the wall or CPU figures.
    auto tab = b->NewTabWithTimeout(60s);
    (void)tab->ChromeRun({[&](browser::BrowserTab& t) { return browser::NavigateAndWait(t, url); }});
    for (int k = 0; k < 300; ++k) {
      double v = 0;
      auto a = utils::clock::SteadyNow();
      (void)tab->ChromeRun({[&](browser::BrowserTab& t) { return browser::Evaluate(t, "1", &v); }});
      rtt.push_back(Ms(utils::clock::SteadyNow() - a));
    }
    tab->ContextCancel();
  }
  b->ContextCancel();
  // Only with one tab at a time does the process-wide CPU time between two stamps belong to a
  // single tab.
  if (conc == 1) {
    std::printf("  our CPU ms per phase (median, concurrency 1): start %.2f  navigate %.2f  evaluate %.2f  close %.2f\n",
                Pct(cpu_start, .5), Pct(cpu_nav, .5), Pct(cpu_eval, .5), Pct(cpu_close, .5));
  }
  // The page rate counts successful tabs, while the per-tab costs are divided by all of them: 100
  // tabs with 4 failures in 12 s give 8 pages/s, and CPU time is still split over 100.
  std::printf(
      "trawlmate  tabs=%d conc=%d exec=%s\n"
      "  pages/s %.2f  failures %d  our CPU/tab %.2f ms (system %.2f)  machine CPU/tab %.0f ms"
      "  process tree CPU/tab %.0f ms"
      "  our context switches/tab %.0f  our page faults/tab %.0f\n"
      "  per tab ms (median / p95): start %.0f / %.0f  navigate %.0f / %.0f  evaluate %.1f / %.1f"
      "  close %.0f / %.0f  total %.0f / %.0f\n"
      "  evaluation round trip ms: median %.3f  p95 %.3f\n",
      tabs, conc, b->exec_path().c_str(), static_cast<double>(tabs - failures) / wall, failures,
      cpu * 1000 / tabs, system_cpu * 1000 / tabs, machine_cpu * 1000 / tabs, tree_cpu * 1000 / tabs,
      static_cast<double>(switches) / tabs, static_cast<double>(faults) / tabs,
      Pct(start_ms, .5), Pct(start_ms, .95),
      Pct(nav_ms, .5), Pct(nav_ms, .95),
      Pct(eval_ms, .5), Pct(eval_ms, .95), Pct(close_ms, .5), Pct(close_ms, .95), Pct(total_ms, .5),
      Pct(total_ms, .95), Pct(rtt, .5), Pct(rtt, .95));
  return failures == 0 ? 0 : 1;
}

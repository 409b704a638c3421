// One "list" extraction of 200 items with 3 properties each on one page, against the same number
// of bare evaluations in the same run: wall time and DevTools round trips of each, over several
// rounds on one warm tab. Usage: extract_bench [rounds] [chrome path]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/browser/cdp_stats.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"

using namespace trawlmate;
using namespace trawlmate::spider_engine;
using namespace std::chrono_literals;
namespace de = chrome_action::component::data_exact;
namespace result = chrome_action::model::result;

namespace {

constexpr int kItems = 200;
// These names serve both as field names and as CSS classes in the selectors, so they must match
// the classes of the spans that Page writes.
const char* const kProps[] = {"name", "price", "link"};

double Ms(utils::clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values, for example the third smallest of four; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Page() {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><ul id=\"items\">";
  for (int i = 0; i < kItems; ++i) {
    // std::to_string prints a double with six decimals, so item 2 has the price text 6.500000.
    html += "<li><span class=\"name\">item " + std::to_string(i) + "</span><span class=\"price\">" +
            std::to_string(i * 3 + 0.5) + "</span><span class=\"link\">/item/" + std::to_string(i) +
            "</span></li>";
  }
  return html + "</ul></body></html>";
}

// The index is passed as text so that one function serves both measurements: the literal "$index"
// in the extraction's configuration and a real number such as "7" in the bare evaluations. Both
// then run the same kind of expression.
std::string Sel(const std::string& prop, const std::string& index) {
  return "document.querySelectorAll('#items li')[" + index + "].querySelector('." + prop + "').textContent";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string chrome = argc > 2 ? argv[2] : "";
  browser::BecomeChildSubreaper();

  // The process id in the name keeps benchmarks running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("extract-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the page is fully on disk before
  // the browser opens it.
  std::ofstream(dir / "list.html") << Page();
  const std::string url = "file://" + (dir / "list.html").string();

  Value props = Value::array();
  for (const char* p : kProps) props.push_back({{"sel_key", Sel(p, "$index")}, {"field_name", p}});
  Value conf = {{"length_key", "document.querySelectorAll('#items li').length"},
                {"table_name", "bench"},
                {"module_name", "items"},
                {"properties", props}};
  auto svc = de::GetService("list", conf, 1);
  if (svc.err) {
    std::fprintf(stderr, "%s\n", svc.err.message().c_str());
    return 1;
  }
  const utils::context_map::ContextMap ctx{{"task_id", 1}, {"biz_id", "bench"}, {"depth", 0}, {"describe", "bench"}};

  auto b = browser::Browser::NewBrowserWith(utils::Context::Background(), chrome, browser::DefaultFlags());
  auto tab = b->NewTabWithTimeout(600s);
  // The page is loaded once, before any timing starts, so the rounds measure evaluation on a
  // loaded page and no navigation.
  if (Error err = tab->ChromeRun({[&](browser::BrowserTab& t) { return browser::NavigateAndWait(t, url); }})) {
    std::fprintf(stderr, "navigate: %s\n", err.message().c_str());
    return 1;
  }

  std::vector<double> extract_ms, bare_ms;
  uint64_t extract_trips = 0, bare_trips = 0;
  size_t rows = 0;
  for (int r = 0; r < rounds; ++r) {
    // New result objects in each round keep one round's rows from mixing with the next.
    result::DataExactResult res;
    result::SubTaskDeqResult deq;
    std::vector<result::SubTaskResult> subs;
    uint64_t c0 = browser::CommandsSent();
    auto t0 = utils::clock::SteadyNow();
    Error err = tab->ChromeRun({svc.value->DataExact(&res, &deq, &subs, ctx)});
    extract_ms.push_back(Ms(utils::clock::SteadyNow() - t0));
    // The counter is a running total, so the difference is this round's round trips. The value is
    // overwritten each round: the bare loop below repeats the count of its own round, and the
    // final report shows the last one.
    extract_trips = browser::CommandsSent() - c0;
    if (err) {
      std::fprintf(stderr, "extract: %s\n", err.message().c_str());
      return 1;
    }
    // The two keys are the table_name and module_name set in the configuration above. The value
    // under them is JSON text, so it has to be parsed before its rows can be counted.
    rows = Value::parse(res.FieldResultMap["bench"]["items"].get<std::string>()).size();

    // The same number of round trips as bare evaluations of the same kind of expression.
    c0 = browser::CommandsSent();
    t0 = utils::clock::SteadyNow();
    err = tab->ChromeRun({[&](browser::BrowserTab& t) -> Error {
      for (uint64_t k = 0; k < extract_trips; ++k) {
        std::string out;
        // Walks the items in the order of their properties: k = 0, 1, 2 read name, price and link
        // of item 0, and k = 3 moves on to item 1. The remainder keeps the index on the page, so k
        // = 600 starts again at item 0.
        std::string index = std::to_string(static_cast<int>(k / 3) % kItems);
        if (Error e = browser::Evaluate(t, Sel(kProps[k % 3], index), &out)) return e;
      }
      return Error();
    }});
    bare_ms.push_back(Ms(utils::clock::SteadyNow() - t0));
    bare_trips = browser::CommandsSent() - c0;
    if (err) {
      std::fprintf(stderr, "bare: %s\n", err.message().c_str());
      return 1;
    }
  }
  // The tab is closed before its browser, and the page's directory is removed only after both have
  // been cancelled.
  tab->ContextCancel();
  b->ContextCancel();
  std::filesystem::remove_all(dir);

  // Medians keep a single slow round, such as a cold first one, from shifting the result.
  double e = Median(extract_ms), bare = Median(bare_ms);
  std::printf("list of %d items x %zu properties: %zu rows\n", kItems, std::size(kProps), rows);
  std::printf("extraction:        %8.1f ms median of %d, %llu round trips (%.3f ms each)\n", e, rounds,
              static_cast<unsigned long long>(extract_trips), e / static_cast<double>(extract_trips));
  std::printf("bare evaluations:  %8.1f ms median of %d, %llu round trips (%.3f ms each)\n", bare, rounds,
              static_cast<unsigned long long>(bare_trips), bare / static_cast<double>(bare_trips));
  // Above 1 the extraction takes longer than the same number of bare evaluations: 660 ms against
  // 600 ms prints 1.100.
  std::printf("ratio extraction / bare: %.3f\n", e / bare);
  return 0;
}

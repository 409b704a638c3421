// The robots.txt of each origin, as the crawl asks for it: read once and kept, the status rules
// of RFC 9309 (4xx and too many redirects allow everything, 5xx and no answer disallow it until
// the next try), one fetch for tabs asking at once, and a wait that ends with its context.
#include "utils/politeness/robots_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/clock/waits.h"

namespace trawlmate::utils::politeness {
namespace {

using namespace std::chrono_literals;

// A fetch that answers from a table by origin and counts its calls.
struct FakeSite {
  std::map<std::string, Result<Fetched>> answers;
  std::atomic<int> fetches{0};
  std::chrono::milliseconds slow{0};
  FetchFn Fn() {
    return [this](const ContextPtr&, const std::string& url) -> Result<Fetched> {
      ++fetches;
      if (slow > 0ms) std::this_thread::sleep_for(slow);
      return answers.at(url);
    };
  }
};

bool Allowed(RobotsCache& cache, const std::string& url) {
  auto v = cache.Check(Context::Background(), url);
  EXPECT_TRUE(v.ok()) << v.err.message();
  return v.ok() && v.value.allowed;
}

TEST(RobotsCache, TheStatusOfTheFileDecides) {
  FakeSite site;
  site.answers = {
      {"http://ok.test/robots.txt",
       Fetched{200, "User-agent: Trawlmate\nDisallow: /private\nCrawl-delay: 2.5\n"}},
      {"http://gone.test/robots.txt", Fetched{404, "Disallow: /"}},
      {"http://moved.test/robots.txt", Fetched{301, ""}},
      {"http://down.test/robots.txt", Fetched{503, ""}},
      {"http://nobody.test/robots.txt", Error::Msg("connection refused")},
  };
  RobotsCache cache(site.Fn(), "Trawlmate");
  EXPECT_TRUE(Allowed(cache, "http://ok.test/public?a=b"));
  EXPECT_FALSE(Allowed(cache, "http://OK.test/private/x"));  // the origin is case-insensitive
  EXPECT_EQ(cache.Check(Context::Background(), "http://ok.test/").value.crawlDelay,
            clock::Duration(2500ms));
  EXPECT_TRUE(Allowed(cache, "http://gone.test/anything"));
  EXPECT_TRUE(Allowed(cache, "http://moved.test/anything"));
  EXPECT_FALSE(Allowed(cache, "http://down.test/anything"));
  EXPECT_FALSE(Allowed(cache, "http://nobody.test/anything"));
  EXPECT_TRUE(Allowed(cache, "about:blank"));  // no host, no robots.txt
  EXPECT_EQ(site.fetches, 5);  // each origin once
}

TEST(RobotsCache, AnUnreadableFileIsTriedAgainAMinuteLaterAndAGoodOneKeptADay) {
  clock::SetTimeScaleForTest(0.0001);  // a minute is 6 ms, a day under 9 s
  FakeSite site;
  site.answers = {{"https://h.test/robots.txt", Fetched{500, ""}}};
  RobotsCache cache(site.Fn(), "Trawlmate");
  EXPECT_FALSE(Allowed(cache, "https://h.test/a"));
  EXPECT_FALSE(Allowed(cache, "https://h.test/a"));
  EXPECT_EQ(site.fetches, 1);
  std::this_thread::sleep_for(clock::Scaled(clock::waits::kRobotsRetry) + 5ms);
  site.answers.at("https://h.test/robots.txt") = Fetched{200, "User-agent: *\nAllow: /\n"};
  EXPECT_TRUE(Allowed(cache, "https://h.test/a"));
  std::this_thread::sleep_for(clock::Scaled(clock::waits::kRobotsRetry) + 5ms);
  EXPECT_TRUE(Allowed(cache, "https://h.test/a"));
  EXPECT_EQ(site.fetches, 2);
  clock::SetTimeScaleForTest(1);
}

TEST(RobotsCache, TabsAskingAtOnceShareOneFetch) {
  FakeSite site;
  site.slow = 50ms;
  site.answers = {{"http://h.test/robots.txt", Fetched{200, "User-agent: *\nDisallow: /x\n"}}};
  RobotsCache cache(site.Fn(), "Trawlmate");
  std::vector<std::thread> tabs;
  std::atomic<int> allowed{0};
  for (int i = 0; i < 8; ++i) {
    tabs.emplace_back([&, i] { allowed += Allowed(cache, i % 2 ? "http://h.test/x" : "http://h.test/y"); });
  }
  for (auto& t : tabs) t.join();
  EXPECT_EQ(allowed, 4);
  EXPECT_EQ(site.fetches, 1);

  // A tab whose context ends while another fetches stops waiting.
  FakeSite slow;
  slow.slow = 300ms;
  slow.answers = {{"http://s.test/robots.txt", Fetched{200, ""}}};
  RobotsCache held(slow.Fn(), "Trawlmate");
  std::thread first([&] { (void)Allowed(held, "http://s.test/"); });
  while (slow.fetches == 0) std::this_thread::yield();
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  EXPECT_TRUE(held.Check(ctx, "http://s.test/").err.Is(ErrorKind::kCancelled));
  canceller.join();
  first.join();
}

TEST(RobotsCache, TheOriginOfAnAddress) {
  EXPECT_EQ(OriginOf("HTTPS://User:pw@Example.COM:8443/a/b?c#d"), "https://example.com:8443");
  EXPECT_EQ(OriginOf("http://h.test"), "http://h.test");
  EXPECT_EQ(OriginOf("ftp://h.test/x"), "");
  EXPECT_EQ(OriginOf("data:text/html,x"), "");
  EXPECT_EQ(OriginOf("http:///x"), "");
}

}  // namespace
}  // namespace trawlmate::utils::politeness

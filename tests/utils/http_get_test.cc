// The GET that reads robots.txt, against a local site: the body cut at its bound, redirects
// followed up to five, our user agent sent, and no answer an error.
#include "utils/politeness/http_get.h"

#include <gtest/gtest.h>

#include "support/fixture_site.h"

namespace trawlmate::utils::politeness {
namespace {

// `/redirect?to=` nested `hops` times around `path`.
std::string Redirects(int hops, const std::string& path) {
  std::string target = path;
  for (int i = 0; i < hops; ++i) target = "/redirect?to=" + target;
  return target;
}

TEST(HttpGet, ReadsWhatRobotsTxtNeeds) {
  testing::FixtureSite site(testing::FixtureSite::StaticPages{
      {"/robots.txt", "User-agent: *\nDisallow: /x\n"},
      {"/big.txt", std::string(600 * 1024, 'a')}});
  const GetOptions options{.userAgent = "PoliteTestBot/1.0", .maxBytes = 500 * 1024};

  auto small = HttpGet(Context::Background(), site.Url("/robots.txt"), options);
  ASSERT_TRUE(small.ok()) << small.err.message();
  EXPECT_EQ(small.value.status, 200);
  EXPECT_EQ(small.value.body, "User-agent: *\nDisallow: /x\n");
  EXPECT_EQ(site.RobotsAgents(), std::vector<std::string>{"PoliteTestBot/1.0"});

  auto big = HttpGet(Context::Background(), site.Url("/big.txt"), options);
  ASSERT_TRUE(big.ok()) << big.err.message();
  EXPECT_EQ(big.value.body.size(), 500u * 1024);

  auto five = HttpGet(Context::Background(), site.Url(Redirects(5, "/robots.txt")), options);
  ASSERT_TRUE(five.ok()) << five.err.message();
  EXPECT_EQ(five.value.status, 200);
  // A sixth redirect is not followed: its status comes back.
  auto six = HttpGet(Context::Background(), site.Url(Redirects(6, "/robots.txt")), options);
  ASSERT_TRUE(six.ok()) << six.err.message();
  EXPECT_EQ(six.value.status, 302);

  auto missing = HttpGet(Context::Background(), site.Url("/nothing-here"), options);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.status, 404);

  const std::string gone = site.Url("/robots.txt");
  site.Stop();
  EXPECT_TRUE(HttpGet(Context::Background(), gone, options).err);
}

}  // namespace
}  // namespace trawlmate::utils::politeness

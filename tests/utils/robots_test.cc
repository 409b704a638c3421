// The robots.txt parser against Protego (Debian's python3-protego) on a table of files and
// addresses, and the edges the table does not reach.
#include "utils/robots/robots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/oracle.h"
#include "utils/value/value.h"

namespace trawlmate::utils::robots {
namespace {

struct File {
  const char* robots;
  std::vector<const char*> paths;
};

// Files that RFC 9309 and Protego read alike: groups and their merging, the longest match, an
// allow winning a tie, '*' and '$', comments, case, escapes and non-ASCII paths, Crawl-delay.
const std::vector<File> kFiles = {
    {"User-agent: *\nDisallow: /private\nAllow: /private/public\n",
     {"/private", "/private/x", "/private/public/a", "/privateer", "/"}},
    {"User-agent: Trawlmate\nDisallow: /\n\nUser-agent: *\nAllow: /\n", {"/anything", "/"}},
    {"User-agent: Googlebot\nDisallow: /\n", {"/", "/x"}},
    {"User-agent: *\nDisallow: /*.pdf$\n", {"/a.pdf", "/a.pdf?x=1", "/b/c.PDF", "/pdf"}},
    {"User-agent: *\nDisallow: /search*qq\n", {"/search?qq1", "/searchx", "/search/a?b&qq"}},
    {"User-agent: *\nAllow: /page\nDisallow: /*.html\n", {"/page.html", "/page", "/x.html"}},
    {"User-agent: *\nAllow: /folder\nDisallow: /folder\n", {"/folder", "/folder/a"}},
    {"USER-AGENT: TRAWLMATE\nDISALLOW: /x\n", {"/x", "/y"}},
    {"# hi\nUser-agent: * # all\nDisallow: /tmp # temp\n", {"/tmp/a", "/tm"}},
    {"User-agent: other\nUser-agent: trawlmate\nDisallow: /g\n\nUser-agent: *\nDisallow: /\n",
     {"/g", "/h"}},
    {"User-agent: *\nDisallow:\n", {"/", "/x"}},
    {"User-agent: *\nDisallow: /路径\n", {"/路径/a", "/%E8%B7%AF%E5%BE%84", "/other"}},
    {"User-agent: *\nDisallow: /a%20b\n", {"/a b", "/a%20bc", "/ab"}},
    {"User-agent: *\nCrawl-delay: 2.5\nDisallow: /x\n", {"/x", "/y"}},
    {"User-agent: trawlmate\nDisallow: /a\n\nUser-agent: other\nDisallow: /b\n\n"
     "User-agent: trawlmate\nDisallow: /c\n",
     {"/a", "/b", "/c"}},
    {"User-agent: *\nDisallow: /*/private/\n", {"/x/private/y", "/private/"}},
    {"User-agent: *\nDisallow: /$\n", {"/", "/a"}},
    {"Disallow: /x\nUser-agent: *\nDisallow: /y\n", {"/x", "/y"}},
    {"User-agent: *\nDisallow: /*?\n", {"/a?b", "/a"}},
    {"User-agent: Trawlmate\nCrawl-delay: 7\nAllow: /\n\nUser-agent: *\nCrawl-delay: 1\n"
     "Disallow: /\n",
     {"/", "/z"}},
    {"\xEF\xBB\xBFUser-agent: *\r\nDisallow: /bom\r\n", {"/bom", "/b"}},
};

TEST(Robots, AgreesWithProtego) {
  struct Case {
    std::string robots, url;
  };
  std::vector<Case> cases;
  Value input = Value::array();
  for (const File& f : kFiles) {
    for (const char* path : f.paths) {
      cases.push_back({f.robots, std::string("http://example.com") + path});
      input.push_back({{"robots", f.robots}, {"url", cases.back().url}, {"agent", "Trawlmate"}});
    }
  }
  ASSERT_GE(cases.size(), 40u);
  Value answers = testing::AskOracle("tests/utils/robots_oracle.py", input);
  ASSERT_EQ(answers.size(), cases.size()) << answers.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    Rules rules = Rules::Parse(cases[i].robots, "Trawlmate");
    EXPECT_EQ(rules.Allowed(cases[i].url), answers[i]["allowed"].get<bool>())
        << cases[i].robots << "\n" << cases[i].url;
    const Value& delay = answers[i]["delay"];
    if (delay.is_null()) {
      EXPECT_FALSE(rules.CrawlDelay()) << cases[i].robots;
    } else {
      EXPECT_EQ(rules.CrawlDelay(), delay.get<double>()) << cases[i].robots;
    }
  }
}

// What the table does not reach: robots.txt itself, the size bound, a pattern that would
// backtrack badly in a naive matcher, and where Protego 0.2.1 departs from RFC 9309: it escapes
// reserved characters ('=') in patterns but not in the paths they are matched with.
TEST(Robots, Edges) {
  Rules query = Rules::Parse("User-agent: *\nDisallow: /search*q=\n", "Trawlmate");
  EXPECT_FALSE(query.Allowed("/search?q=1"));
  EXPECT_TRUE(query.Allowed("/search?p=1"));
  EXPECT_TRUE(Rules::Parse("User-agent: *\nDisallow: /\n", "Trawlmate").Allowed("/robots.txt"));
  std::string big = "User-agent: *\n" + std::string(kMaxBytes, '#') + "\nDisallow: /\n";
  EXPECT_TRUE(Rules::Parse(big, "Trawlmate").Allowed("/x")) << "read past the size bound";
  Rules stars = Rules::Parse("User-agent: *\nDisallow: /*a*a*a*a*a*a*a*b$\n", "Trawlmate");
  EXPECT_TRUE(stars.Allowed("/" + std::string(20000, 'a')));
  EXPECT_FALSE(stars.Allowed("/" + std::string(200, 'a') + "b"));
}

}  // namespace
}  // namespace trawlmate::utils::robots

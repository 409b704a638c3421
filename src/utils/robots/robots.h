// robots.txt as RFC 9309 reads it: the groups that apply to one product token, and whether a
// path may be fetched. A pure parser: fetching, caching and the status rules (4xx allows all,
// 5xx disallows all) belong to the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trawlmate::utils::robots {

// The most of a robots.txt that is read (RFC 9309 asks crawlers to read at least 500 KiB).
inline constexpr size_t kMaxBytes = 500 * 1024;

class Rules {
 public:
  // The rules of `text` (cut at kMaxBytes) for the crawler named `product_token` ("Trawlmate"):
  // the groups whose user-agent line names the token (case-insensitively), merged; else the
  // groups of "*", merged; else none (everything allowed).
  static Rules Parse(std::string_view text, std::string_view product_token);

  // Whether `path` (the path of a URL with its query, as "/a/b?c=d"; a full URL is cut to it)
  // may be fetched: the longest matching rule decides, an allow winning a tie; no matching rule
  // allows. "/robots.txt" is always allowed.
  bool Allowed(std::string_view path) const;
  // The group's Crawl-delay in seconds (the first valid one), if any.
  std::optional<double> CrawlDelay() const { return crawlDelay_; }

 private:
  struct Rule {
    bool allow;
    std::string pattern;  // normalised; '*' any run of characters, a final '$' the end
  };
  std::vector<Rule> rules_;
  std::optional<double> crawlDelay_;
};

// `path` with its escapes in one form: non-ASCII bytes, controls and the space written as %XX,
// existing %xx escapes upper-cased (what the rules and the paths are compared in).
std::string NormalisePath(std::string_view path);

}  // namespace trawlmate::utils::robots

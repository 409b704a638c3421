// The fixture site server for browser tests: serves tests/fixtures/site/ on 127.0.0.1 at an
// ephemeral port, plus a few behaviours under fixed paths:
//   /status/<code>           answers <code> with a small HTML page
//   /delay/<ms>/<file>       serves <file> (a page in memory too) after <ms> milliseconds
//   /hang                    accepts the request and never answers (until the server stops)
//   /set-cookie?n=v&...      sets each query pair as a cookie (path /), answers a page
//   /set-cookie-secure?n=v   the same with the Secure flag
//   /redirect?to=<path>      302 to <path>
// Files are served with a media type from their extension (binary ones as they are).
//
// A site made from pages in memory (`FixtureSite(StaticPages)`) serves them as a plain static file
// server does, besides the paths above: each page with a fixed Last-Modified and
// "Cache-Control: no-cache" (the browser keeps the page but checks back before each use), a
// request carrying If-Modified-Since answered 304 Not Modified without a body.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trawlmate::testing {

class FixtureSite {
 public:
  // Path ("/a/b.html") to page text.
  using StaticPages = std::map<std::string, std::string>;
  // The Last-Modified of every page in memory.
  static constexpr const char* kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

  // Starts serving `root` (default: the source tree's tests/fixtures/site).
  explicit FixtureSite(std::string root = "");
  // Starts serving `pages` from memory ("/" is "/index.html"); other paths as above.
  explicit FixtureSite(StaticPages pages);
  ~FixtureSite();  // Stop()

  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  // How many requests arrived for a path (without the query).
  int Hits(const std::string& path) const;
  // Waits until at least `n` requests have arrived for a path (or the site stops).
  void WaitForHits(const std::string& path, int n) const;
  // How many requests for a path were answered 304 Not Modified.
  int NotModified(const std::string& path) const;
  // Every path requested so far, with its number of requests.
  std::map<std::string, int> AllHits() const;
  // The most /delay/ requests the site has been answering at once so far.
  int MostDelayedAtOnce() const;

  // How pages in memory (but /robots.txt) are answered, to see a crawler's manners: each answer
  // takes `answerMs`; every `throttleEvery`-th page request (counted over all pages, from 1) is
  // answered `throttleStatus` instead, with "Retry-After: <retryAfter>" unless that is empty.
  struct Pacing {
    int answerMs = 0;
    int throttleEvery = 0;  // 0: never
    int throttleStatus = 429;
    std::string retryAfter;
  };
  void SetPacing(Pacing pacing);
  // A request for a page in memory: when it arrived and what it was answered.
  struct PageRequest {
    std::string path;
    std::chrono::steady_clock::time_point at;
    int status = 0;
    std::string userAgent;
  };
  // The User-Agent of every request for /robots.txt so far.
  std::vector<std::string> RobotsAgents() const;
  // Every page request so far, in arrival order (robots.txt not among them).
  std::vector<PageRequest> PageRequests() const;
  // The most page requests the site has been answering at once so far.
  int MostPagesAtOnce() const;

  struct Impl;

 private:
  void Start();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace trawlmate::testing

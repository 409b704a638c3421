// The fixture site server for browser tests: serves tests/fixtures/site/ on 127.0.0.1 at an
// ephemeral port, plus a few behaviours under fixed paths:
//   /status/<code>           answers <code> with a small HTML page
//   /delay/<ms>/<file>       serves <file> after <ms> milliseconds
//   /hang                    accepts the request and never answers (until the server stops)
//   /set-cookie?n=v&...      sets each query pair as a cookie (path /), answers a page
//   /set-cookie-secure?n=v   the same with the Secure flag
//   /redirect?to=<path>      302 to <path>
// Files are served with a media type from their extension (binary ones as they are).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trawlmate::testing {

class FixtureSite {
 public:
  // Starts serving `root` (default: the source tree's tests/fixtures/site).
  explicit FixtureSite(std::string root = "");
  ~FixtureSite();  // Stop()

  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  // How many requests arrived for a path (without the query).
  int Hits(const std::string& path) const;
  // Waits until at least `n` requests have arrived for a path (or the site stops).
  void WaitForHits(const std::string& path, int n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace trawlmate::testing

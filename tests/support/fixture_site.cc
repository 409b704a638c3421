/*
 * A small HTTP server on a free loopback port that serves fixture files or in-memory pages and
 * records what was asked. One thread accepts connections and gives each its own worker, which
 * answers requests in a loop until the connection or the site ends. Workers, accessors and Stop
 * share the counters and the stopping flag under one mutex, and one condition variable announces
 * both new hits and the stop. Special paths produce statuses, delays, cookies, redirects or no
 * answer at all. Stop has to end the accept thread first and the workers after it.
 */
#include "support/fixture_site.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace trawlmate::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// root and pages are set before the accept thread starts and stay unchanged, so workers read them
// without the lock; the counters, pacing and thread lists need mu.
struct FixtureSite::Impl {
  std::string root;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Shared with the workers so that Stop can shut down a socket on which a worker is blocked.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::map<std::string, int> hits;
  std::map<std::string, int> not_modified;
  int delayed = 0;       // /delay/ requests being answered now
  int mostDelayed = 0;
  FixtureSite::StaticPages pages;
  FixtureSite::Pacing pacing;
  std::vector<FixtureSite::PageRequest> pageRequests;
  std::vector<std::string> robotsAgents;
  int pagesNow = 0;  // page requests being answered now
  int mostPages = 0;

  static std::string MediaType(const std::string& path) {
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".js", "application/javascript"},
        {".css", "text/css"},                  {".png", "image/png"},
        {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
        {".torrent", "application/x-bittorrent"}};
    // Only the last dot counts, and the match is case-sensitive; an unknown ending gets the binary
    // type.
    auto dot = path.rfind('.');
    if (dot != std::string::npos) {
      auto it = kTypes.find(path.substr(dot));
      if (it != kTypes.end()) return it->second;
    }
    return "application/octet-stream";
  }

  // "a=1&b=2&c" gives a and b; a part without "=" is dropped, a repeated key keeps its last value,
  // and nothing is percent-decoded.
  static std::map<std::string, std::string> Query(const std::string& q) {
    std::map<std::string, std::string> out;
    std::stringstream ss(q);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return out;
  }

  // Returns true when the site stops during the wait and false when the full time passed. The
  // predicate keeps the notifications sent for hits from ending a delay early.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return stopping; });
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    beast::error_code ec;
    // Lives across requests because a read may already take in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(*sock, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
      {
        std::lock_guard lock(mu);
        // Counted before the answer is written, so WaitForHits can return while the request is
        // still being served. The query is not part of the key.
        hits[path]++;
        if (path == "/robots.txt") robotsAgents.emplace_back(req[http::field::user_agent]);
        cv.notify_all();
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      std::string file = path;
      auto page = pages.find(path == "/" ? "/index.html" : path);
      // robots.txt is neither throttled nor logged as a page, even when it is served from memory.
      if (page != pages.end() && path != "/robots.txt") {
        int status = 200;
        FixtureSite::Pacing p;
        {
          std::lock_guard lock(mu);
          p = pacing;
          mostPages = std::max(mostPages, ++pagesNow);
          // Requests are numbered from 1 over all connections: with throttleEvery 3, the 3rd, 6th
          // and 9th are refused.
          const size_t n = pageRequests.size() + 1;
          if (p.throttleEvery > 0 && n % static_cast<size_t>(p.throttleEvery) == 0) {
            status = p.throttleStatus;
          }
          pageRequests.push_back({path, std::chrono::steady_clock::now(), status,
                                  std::string(req[http::field::user_agent])});
        }
        // The wait runs without the lock; otherwise pages would be answered one at a time and
        // mostPages could not show overlap.
        const bool stopped = p.answerMs > 0 && WaitStop(std::chrono::milliseconds(p.answerMs));
        {
          std::lock_guard lock(mu);
          --pagesNow;
        }
        if (stopped) return;
        if (status != 200) {
          res.result(static_cast<unsigned>(status));
          if (!p.retryAfter.empty()) res.set(http::field::retry_after, p.retryAfter);
          res.body() = "<html><body>slow down</body></html>";
          res.prepare_payload();
          http::write(*sock, res, ec);
          if (ec || !req.keep_alive()) return;
          // A refused request leaves the connection open for the next one.
          continue;
        }
      }
      if (page != pages.end()) {
        // Kept, but checked with the site at each use, as a host that updates its pages asks.
        res.set(http::field::cache_control, "no-cache");
        res.set(http::field::last_modified, FixtureSite::kLastModified);
        // The date sent is not compared: pages do not change while the site lives, so a client
        // that has a copy is told to keep it.
        if (req.find(http::field::if_modified_since) != req.end()) {
          res.result(http::status::not_modified);
          std::lock_guard lock(mu);
          not_modified[path]++;
        } else {
          res.body() = page->second;
        }
        // An empty file name means the answer is complete and the disk lookup below is skipped.
        file.clear();
      } else if (path == "/hang") {
        // Holds the request without an answer until Stop wakes it, or for an hour at most.
        WaitStop(std::chrono::hours(1));
        return;
      }
      if (path.rfind("/status/", 0) == 0) {
        // Skips the 8 characters of "/status/", so "/status/404" gives 404.
        int code = std::atoi(path.c_str() + 8);
        res.result(static_cast<unsigned>(code));
        res.body() = "<html><body><h1 id=\"status\">" + std::to_string(code) + "</h1></body></html>";
        file.clear();
      } else if (path.rfind("/delay/", 0) == 0) {
        // "/delay/250/a.html" waits 250 ms and then serves "/a.html"; without a second slash it
        // serves "/index.html".
        size_t slash = path.find('/', 7);
        int ms = std::atoi(path.substr(7, slash - 7).c_str());
        {
          std::lock_guard lock(mu);
          mostDelayed = std::max(mostDelayed, ++delayed);
        }
        const bool stopped = WaitStop(std::chrono::milliseconds(ms));
        {
          std::lock_guard lock(mu);
          --delayed;
        }
        if (stopped) return;
        file = slash == std::string::npos ? "/index.html" : path.substr(slash);
        // A page in memory, late.
        if (auto page = pages.find(file); page != pages.end()) {
          res.body() = page->second;
          file.clear();
        }
      } else if (path == "/set-cookie" || path == "/set-cookie-secure") {
        for (auto& [k, v] : Query(query)) {
          std::string c = k + "=" + v + "; Path=/";
          if (path == "/set-cookie-secure") c += "; Secure";
          // insert adds one Set-Cookie header per cookie, where set would replace the one before.
          res.insert(http::field::set_cookie, c);
        }
        res.body() = "<html><body><p id=\"done\">cookies set</p></body></html>";
        file.clear();
      } else if (path == "/redirect") {
        res.result(http::status::found);
        res.set(http::field::location, Query(query)["to"]);
        file.clear();
      }
      if (!file.empty()) {
        if (file == "/") file = "/index.html";
        if (file.find("..") != std::string::npos) file = "/missing";
        std::ifstream in(root + file, std::ios::binary);
        if (!in) {
          res.result(http::status::not_found);
          res.body() = "<html><body>not found</body></html>";
        } else {
          std::ostringstream body;
          body << in.rdbuf();
          res.body() = body.str();
          // The type follows the file served, not the path asked for: "/delay/10/a.js" has to
          // arrive as a script.
          res.set(http::field::content_type, MediaType(file));
        }
      }
      // Needs the final body, because it derives the length header that lets a client find the end
      // of the answer on a kept connection.
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FixtureSite::FixtureSite(std::string root) : impl_(std::make_unique<Impl>()) {
  impl_->root = root.empty() ? std::string(TRAWLMATE_SOURCE_DIR) + "/tests/fixtures/site" : root;
  Start();
}

FixtureSite::FixtureSite(StaticPages pages) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::string(TRAWLMATE_SOURCE_DIR) + "/tests/fixtures/site";
  // Paths not among these pages still fall back to the fixture files.
  impl_->pages = std::move(pages);
  Start();
}

void FixtureSite::Start() {
  // Port 0 lets the system pick a free port, which can be read back only after the bind.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  Impl* raw = impl_.get();
  raw->accept_thread = std::thread([raw] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(raw->ioc);
      beast::error_code ec;
      raw->acceptor.accept(*sock, ec);
      // The stop check and the new entries share one lock, so no worker is added once stopping is
      // set. The connection Stop makes to wake this thread ends at that check.
      std::lock_guard lock(raw->mu);
      if (raw->stopping) return;
      if (ec) continue;
      raw->sockets.push_back(sock);
      raw->workers.emplace_back([raw, sock] { raw->Serve(sock); });
    }
  });
}

FixtureSite::~FixtureSite() { Stop(); }

void FixtureSite::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    // A second call, such as the destructor's after an explicit Stop, returns here; joining the
    // threads twice would fail.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  // Wake the accept call with a connection of our own.
  {
    tcp::socket s(impl_->ioc);
    s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  // After this join nothing adds sockets or workers, so the lists below are complete.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) {
      // Makes a worker's blocked read return with an error, which ends its loop.
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Moved out so the joins run without mu, which workers still need to finish their counting.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

std::string FixtureSite::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int FixtureSite::Hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

int FixtureSite::NotModified(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->not_modified.find(path);
  return it == impl_->not_modified.end() ? 0 : it->second;
}

void FixtureSite::SetPacing(Pacing pacing) {
  std::lock_guard lock(impl_->mu);
  // A request copies the pacing when it starts, so a change affects later requests only; their
  // numbering does not restart.
  impl_->pacing = std::move(pacing);
}

std::vector<FixtureSite::PageRequest> FixtureSite::PageRequests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, which later requests do not alter.
  return impl_->pageRequests;
}

std::vector<std::string> FixtureSite::RobotsAgents() const {
  std::lock_guard lock(impl_->mu);
  return impl_->robotsAgents;
}

int FixtureSite::MostPagesAtOnce() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mostPages;
}

int FixtureSite::MostDelayedAtOnce() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mostDelayed;
}

std::map<std::string, int> FixtureSite::AllHits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hits;
}

void FixtureSite::WaitForHits(const std::string& path, int n) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] {
    auto it = impl_->hits.find(path);
    // A stop also ends the wait, so returning does not prove that n hits were reached. There is no
    // time limit.
    return impl_->stopping || (it != impl_->hits.end() && it->second >= n);
  });
}

}  // namespace trawlmate::testing

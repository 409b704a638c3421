// Helpers for the store tests: temporary folders, a tiny loopback HTTP server that serves fixed
// bodies, a second throwaway MariaDB server, and small process helpers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace trawlmate::testing {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Serves GET requests on 127.0.0.1 at an ephemeral port: a path in `bodies` answers 200 with
// that body, any other path 404. Counts requests per path.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<std::string, std::string> bodies);
  ~TinyHttpServer();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  int Hits(const std::string& path) const;

 private:
  void Serve();
  std::map<std::string, std::string> bodies_;
  mutable std::mutex mu_;
  std::map<std::string, int> hits_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a shell command; returns its exit status and puts its standard output in `out`.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// The folder of the repository's sources (for scripts under tests/).
std::string SourceDir();

}  // namespace trawlmate::testing

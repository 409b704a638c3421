// Helpers for the store tests: a tiny loopback HTTP server that serves fixed
// bodies, a second throwaway MariaDB server, the shared MariaDB fixture, and small process helpers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace trawlmate::testing {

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

// The text of every page of the EPUB book at `path`, as a zip reader reads it; empty when it
// cannot be read.
std::string EpubPagesText(const std::string& path);

// The folder of the repository's sources (for scripts under tests/).
std::string SourceDir();

// The connection string of the shared MariaDB fixture.
std::string FixtureDsn();
// Ends connection `id` of the fixture from another session, as an administrator's KILL would,
// and returns once the server no longer lists it.
void KillFixtureConnection(const std::string& id);

// Sets the fixture's max_allowed_packet for connections made from now on, and puts the old value
// back at the end, so that a test can go over the limit without sending megabytes.
class FixtureMaxPacket {
 public:
  explicit FixtureMaxPacket(size_t bytes);
  ~FixtureMaxPacket();
  FixtureMaxPacket(const FixtureMaxPacket&) = delete;
  FixtureMaxPacket& operator=(const FixtureMaxPacket&) = delete;

 private:
  std::string old_;
};

}  // namespace trawlmate::testing

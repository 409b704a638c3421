// The Redis servers of the tests: the fixture server that tests asking for REDIS share (see
// tests/CMakeLists.txt), and throwaway servers a test starts and stops itself.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace trawlmate::testing {

// The fixture server's URL (TRAWLMATE_TEST_REDIS_URL); empty when unset, which the caller decides
// on (usually GTEST_SKIP).
std::string TestRedisUrl();

// The port of a throwaway server. Tests asking for REDIS hold the `redis` lock, so no two of them
// start one at once.
inline constexpr int kThrowawayRedisPort = 36381;

// A Redis server of the test's own in a temporary folder (scripts/redis.sh), running from the
// constructor until Stop or the destructor.
class ThrowawayRedis {
 public:
  explicit ThrowawayRedis(int port = kThrowawayRedisPort);
  ~ThrowawayRedis();
  ThrowawayRedis(const ThrowawayRedis&) = delete;
  ThrowawayRedis& operator=(const ThrowawayRedis&) = delete;

  bool started() const { return started_; }
  std::string url() const;
  // Shuts the server down and waits for its process to end; true when it did.
  bool Stop();

 private:
  std::string Script(const char* action) const;
  TempDir dir_;
  int port_;
  bool started_ = false;
};

}  // namespace trawlmate::testing

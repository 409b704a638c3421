/*
 * Starts and stops a Redis server by running a shell script through RunCommand with the server's
 * folder and port; `started_` tells the destructor whether a stop is still due.
 */
#include "support/redis_env.h"

#include <cstdlib>

#include "support/store_helpers.h"

namespace trawlmate::testing {

std::string TestRedisUrl() {
  const char* url = std::getenv("TRAWLMATE_TEST_REDIS_URL");
  return url == nullptr ? std::string() : std::string(url);
}

ThrowawayRedis::ThrowawayRedis(int port) : port_(port) {
  started_ = RunCommand(Script("start")) == 0;
}

ThrowawayRedis::~ThrowawayRedis() {
  if (started_) Stop();
}

std::string ThrowawayRedis::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

bool ThrowawayRedis::Stop() {
  // Cleared first, so the destructor does not run the stop script again even if this run fails.
  started_ = false;
  return RunCommand(Script("stop")) == 0;
}

std::string ThrowawayRedis::Script(const char* action) const {
  return "bash '" + SourceDir() + "/scripts/redis.sh' " + action + " '" + dir_.path() + "' " +
         std::to_string(port_);
}

}  // namespace trawlmate::testing

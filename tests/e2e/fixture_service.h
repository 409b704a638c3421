// Base of the end-to-end suites that run the service on the MariaDB fixture: once per suite the
// demo schema is made afresh and the service started in the docker scene with the fixture as its
// database (the suite's own settings on top); the suite keeps a connection of its own to the
// fixture. A failed test shows the service's output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/service_process.h"

namespace trawlmate::client {
class DB;
}  // namespace trawlmate::client

namespace trawlmate::testing {

class FixtureServiceTest : public ::testing::Test {
 protected:
  // For SetUpTestSuite: `env` is set for the service besides the database.
  static void StartService(const std::vector<std::pair<std::string, std::string>>& env = {});
  static void TearDownTestSuite();
  void TearDown() override;

  static uint16_t port() { return service_->port(); }
  // Polls `done` every `poll` until it holds: true then; false, with a failure showing the
  // service's output, once the service has ended.
  static bool AwaitWhileServing(const std::function<bool()>& done,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  static ServiceProcess* service_;
  static client::DB* db_;
};

}  // namespace trawlmate::testing

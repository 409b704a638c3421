// Base of the end-to-end suites that run the service on the MariaDB fixture: once per suite the
// demo schema is made afresh and the service started in the docker scene with the fixture as its
// database (the suite's own settings on top); the suite keeps a connection of its own to the
// fixture.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/service_suite.h"
#include "utils/value/value.h"

namespace trawlmate::client {
class DB;
}  // namespace trawlmate::client

namespace trawlmate::testing {

class FixtureServiceTest : public ServiceSuite {
 protected:
  // For SetUpTestSuite: `env` is set for the service besides the database.
  static void StartService(const std::vector<std::pair<std::string, std::string>>& env = {});
  static void TearDownTestSuite();

  // The record of the finished run whose tag starts with `prefix` (/dash_finish), once there is
  // one.
  static Value AwaitFinished(const std::string& prefix);

  static client::DB* db_;
};

}  // namespace trawlmate::testing

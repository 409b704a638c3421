// Base of the suites that share one running service: started once per suite with the suite's
// options and ended after its last test. A failed test shows the service's output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "support/service_process.h"

namespace trawlmate::testing {

class ServiceSuite : public ::testing::Test {
 protected:
  // For SetUpTestSuite: starts the service and waits until it serves.
  static void StartService(ServiceOptions options);
  static void TearDownTestSuite();
  void TearDown() override;

  static uint16_t port() { return service_->port(); }
  // Polls `done` every `poll` until it holds: true then; false, with a failure showing the
  // service's output, once the service has ended.
  static bool AwaitWhileServing(const std::function<bool()>& done,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  static ServiceProcess* service_;
};

}  // namespace trawlmate::testing

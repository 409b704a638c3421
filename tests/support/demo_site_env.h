// Test environment that starts the demo site on its default loopback port for the whole test
// binary, unless something already serves that port (a running instance is reused).
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

namespace trawlmate::testing {

// True when something accepts connections on 127.0.0.1:`port`.
bool Listening(int port);

class DemoSiteEnv : public ::testing::Environment {
 public:
  // `binary`: the built trawlmate_demo_site.
  explicit DemoSiteEnv(std::string binary) : binary_(std::move(binary)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string binary_;
  pid_t pid_ = -1;
};

}  // namespace trawlmate::testing

/*
 * Keeps one ServiceProcess in a static pointer from StartService to TearDownTestSuite, so the
 * tests of a suite share its state and its port.
 */
#include "support/service_suite.h"

#include <cstdio>
#include <thread>
#include <utility>

namespace trawlmate::testing {

ServiceProcess* ServiceSuite::service_ = nullptr;

void ServiceSuite::StartService(ServiceOptions options) {
  // Stored before the readiness check, so TearDownTestSuite also deletes a service that never
  // became ready.
  service_ = new ServiceProcess(std::move(options));
  ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
}

void ServiceSuite::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
}

void ServiceSuite::TearDown() {
  if (HasFailure() && service_ != nullptr) {
    std::fprintf(stderr, "%s\n", service_->Stderr().c_str());
  }
}

bool ServiceSuite::AwaitWhileServing(const std::function<bool()>& done,
                                     std::chrono::milliseconds poll) {
  for (;;) {
    // Checked before the process, so a condition already met counts even if the service has ended.
    if (done()) return true;
    if (service_->Wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "the service ended: " << service_->Stderr();
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace trawlmate::testing

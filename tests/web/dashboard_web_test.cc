// Starts the service (docker scene, its script pointed at itself) and the demo site, then runs
// the node test scripts of this folder against it; each script is one test here. One suite runs
// the service with an API token.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"

namespace trawlmate {
namespace {

using testing::ServiceOptions;
using testing::ServiceProcess;

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new testing::DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

class DashboardPage : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    uint16_t port = testing::FreePort();
    host_ = "127.0.0.1:" + std::to_string(port);
    ServiceOptions opts;
    opts.args = {"docker"};
    opts.env = {{"TRAWLMATE_PORT", std::to_string(port)}, {"spider_host_name", host_}};
    StartService(std::move(opts));
  }

  // Runs `node --test` on one script with the service's address; its exit status.
  static int RunNode(const std::string& script) {
    std::string path = std::string(TRAWLMATE_WEB_TEST_DIR) + "/" + script;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TRAWLMATE_URL", ("http://" + host_).c_str(), 1);
      ::setenv("TRAWLMATE_WORKDIR", service_->workdir().c_str(), 1);
      ::setenv("TRAWLMATE_ARTIFACTS", TRAWLMATE_WEB_ARTIFACTS, 1);
      if (!token_.empty()) ::setenv("TRAWLMATE_API_TOKEN", token_.c_str(), 1);
      ::execlp("node", "node", "--test", "--test-concurrency=1", path.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static std::string host_;
  static std::string token_;  // the service's API token; empty: none
};
std::string DashboardPage::host_;
std::string DashboardPage::token_;

// The same page in front of a service that asks for an API token.
class DashboardWithToken : public DashboardPage {
 protected:
  static void SetUpTestSuite() {
    uint16_t port = testing::FreePort();
    host_ = "127.0.0.1:" + std::to_string(port);
    token_ = "web-token-7Qz";
    ServiceOptions opts;
    opts.args = {"docker"};
    opts.env = {{"TRAWLMATE_PORT", std::to_string(port)},
                {"spider_host_name", host_},
                {"TRAWLMATE_API_TOKEN", token_}};
    StartService(std::move(opts));
  }
  static void TearDownTestSuite() {
    token_.clear();
    DashboardPage::TearDownTestSuite();
  }
};

TEST_F(DashboardPage, CannedData) { EXPECT_EQ(RunNode("dash_canned.test.mjs"), 0); }

TEST_F(DashboardPage, LiveRuns) { EXPECT_EQ(RunNode("dash_live.test.mjs"), 0); }

TEST_F(DashboardPage, SteeringRuns) { EXPECT_EQ(RunNode("dash_steer.test.mjs"), 0); }

TEST_F(DashboardWithToken, AsksOnceForTheToken) { EXPECT_EQ(RunNode("dash_token.test.mjs"), 0); }

}  // namespace
}  // namespace trawlmate

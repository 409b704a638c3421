#include "fixture_service.h"

#include <cstdio>
#include <thread>

#include "client/db.h"
#include "spider_engine/task/engine_env.h"
#include "support/store_helpers.h"

namespace trawlmate::testing {

ServiceProcess* FixtureServiceTest::service_ = nullptr;
client::DB* FixtureServiceTest::db_ = nullptr;

void FixtureServiceTest::StartService(const std::vector<std::pair<std::string, std::string>>& env) {
  auto cfg = client::ParseDsn(FixtureDsn());
  ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  db_ = new client::DB(cfg.value);
  ApplySchema(db_);
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"MYSQL_DSN", FixtureDsn()}};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  opts.unset_env = {"CHROME_PATH"};
  service_ = new ServiceProcess(opts);
  ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
}

void FixtureServiceTest::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
  delete db_;
  db_ = nullptr;
}

void FixtureServiceTest::TearDown() {
  if (HasFailure()) std::fprintf(stderr, "%s\n", service_->Stderr().c_str());
}

bool FixtureServiceTest::AwaitWhileServing(const std::function<bool()>& done,
                                           std::chrono::milliseconds poll) {
  for (;;) {
    if (done()) return true;
    if (service_->Wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "the service ended: " << service_->Stderr();
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace trawlmate::testing

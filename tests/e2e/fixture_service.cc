/*
 * Opens the suite's own database connection and applies the schema before the service starts, then
 * finds finished runs by polling the service over HTTP.
 */
#include "fixture_service.h"

#include "client/db.h"
#include "spider_engine/task/engine_env.h"
#include "support/http_client.h"
#include "support/store_helpers.h"

namespace trawlmate::testing {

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
  ServiceSuite::StartService(std::move(opts));
}

void FixtureServiceTest::TearDownTestSuite() {
  ServiceSuite::TearDownTestSuite();
  // Still null if the DSN failed to parse, which delete accepts.
  delete db_;
  db_ = nullptr;
}

Value FixtureServiceTest::AwaitFinished(const std::string& prefix) {
  Value found;
  AwaitWhileServing([&] {
    auto finished = ParseJson(HttpGet(port(), "/dash_finish").body, false);
    // With no finished run the route answers {}, so a missing list means polling again.
    if (!finished.ok() || !finished.value.contains("tasks") ||
        !finished.value["tasks"].is_array()) {
      return false;
    }
    for (const Value& t : finished.value["tasks"]) {
      // Searching from position 0 matches only at the start: prefix "7_" accepts "7_a" but not
      // "17_a".
      if (t.value("tag", "").rfind(prefix, 0) == 0) {
        found = t;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace trawlmate::testing

#include "init.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "client/db.h"
#include "client/log.h"
#include "client/metrics.h"
#include "client/redis.h"
#include "dal/specific_table/service.h"
#include "global_var/settings.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/leftovers.h"
#include "spider_engine/init.h"
#include "spider_engine/task/cluster/cluster.h"
#include "spider_engine/task_result/service.h"
#include "utils/clock/waits.h"

namespace trawlmate {

void AbortStartup(std::string_view message) {
  const bool ends_line = !message.empty() && message.back() == '\n';
  std::fprintf(stderr, "%.*s%s", static_cast<int>(message.size()), message.data(),
               ends_line ? "" : "\n");
  std::fflush(nullptr);
  // Background threads (log consumer, listeners) may be running: end without static teardown.
  std::_Exit(1);
}

spider_engine::task::Engine Init() {
  spider_engine::task::Engine engine;
  // The result service exists before anything that may report to it.
  engine.Results = spider_engine::task_result::GetService();
  if (auto err = global_var::Init()) AbortStartup(err.message());
  if (auto err = client::InitLog()) AbortStartup("init log: " + err.message());
  const auto mode = global_var::BrowserModeName(global_var::DefaultBrowserMode());
  client::metrics::Global().BrowserMode(mode).Set(1);
  client::Default().Info("browser mode", {{"mode", std::string(mode)}});
  // A malformed connection string is reported once here; the service runs on and every store
  // call that needs the database reports the error again.
  if (!global_var::MsqlDsn.empty()) {
    if (auto dsn = client::ParseDsn(global_var::MsqlDsn); !dsn.ok()) {
      client::Default().Error("MYSQL_DSN is malformed", {{"error", dsn.err.message()}});
    }
  }
  // Browsers and profiles left by an earlier service that ended without ending them.
  spider_engine::browser::ReapLeftBrowsers(spider_engine::browser::ProfileRoot());
  auto definitions = spider_engine::Init();
  if (definitions.err) AbortStartup(definitions.err.message());
  engine.Definitions = std::move(definitions.value);
  // The database is opened when a store first needs it.
  engine.Mysql = [] { return dal::specific_table::GetService(); };
  engine.Controls = std::make_shared<spider_engine::task::run::RunControls>();
  engine.Results->SetInFlightSource(
      [controls = engine.Controls](const std::string& tag) { return controls->InFlightOf(tag); });
  CreateResultFolders();
  if (!global_var::RedisUrl.empty()) {
    // An execution's lease outlasts the tab that runs it, unless set otherwise.
    const auto lease = global_var::RedisLease.count() > 0
                           ? std::chrono::milliseconds(global_var::RedisLease)
                           : std::chrono::milliseconds(2 * utils::clock::waits::kTaskTabTimeout);
    auto cluster = spider_engine::task::cluster::Cluster::Start(
        engine, {global_var::RedisUrl, lease, global_var::RedisKeyTtl});
    if (cluster.err) {
      AbortStartup("cannot reach Redis at " + client::redis::RedactedUrl(global_var::RedisUrl) +
                   ": " + cluster.err.message());
    }
    engine.Cluster = std::move(cluster.value);
  }
  return engine;
}

void CreateResultFolders() {
  for (const std::string& dir : {global_var::FinisTaskGobDir, global_var::StoreExcelDir,
                                 global_var::StoreTxtDir, global_var::StoreEpubDir()}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      client::Default().Error("cannot create the folder", {{"dir", dir}, {"error", ec.message()}});
    }
  }
}

}  // namespace trawlmate

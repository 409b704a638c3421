#include "init.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/db.h"
#include "client/log.h"
#include "global_var/settings.h"

namespace trawlmate {

namespace fs = std::filesystem;

void AbortStartup(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  // Background threads (log consumer, listeners) may be running: end without static teardown.
  std::_Exit(1);
}

Error LoadTaskRegistry() {
  // The task registry is loaded here once it exists.
  return Error();
}

Error ClearFolder(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return Error::Fmt("open {}: {}", dir, ec.message());
  }
  for (const auto& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec) return Error::Fmt("unlinkat {}: {}", entry.path().string(), ec.message());
  }
  return Error();
}

Error InitSpiderEngine() {
  if (auto err = LoadTaskRegistry()) return err;
  return ClearFolder(global_var::FinisTaskGobDir);
}

void Init() {
  if (auto err = global_var::Init()) AbortStartup(err.message());
  if (auto err = client::InitLog()) AbortStartup("init log: " + err.message());
  // A malformed connection string is reported once here; the service runs on and every store
  // call that needs the database reports the error again.
  if (!global_var::MsqlDsn.empty()) {
    if (auto dsn = client::ParseDsn(global_var::MsqlDsn); !dsn.ok()) {
      client::Default().Error("MYSQL_DSN is malformed", {{"error", dsn.err.message()}});
    }
  }
  if (auto err = InitSpiderEngine()) AbortStartup(err.message());
}

}  // namespace trawlmate

#include "check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"

namespace trawlmate {

int RunCheck(int argc, char** argv) {
  global_var::BizScene = "docker";
  std::string folder;
  if (argc >= 3) {
    folder = argv[2];
  } else if (const char* env = std::getenv("TRAWLMATE_TASK_DIR"); env != nullptr) {
    folder = env;
  }
  // The components log what they find while they are checked; the report below says it once.
  client::DiscardLog();
  auto found = spider_engine::chrome_action::CheckDefinitions(folder);
  for (const std::string& w : found.warnings) std::printf("warning: %s\n", w.c_str());
  if (found.err) {
    std::printf("%s", found.err.message().c_str());
    if (found.err.message().empty() || found.err.message().back() != '\n') std::printf("\n");
  }
  std::printf("%s: %zu warning(s), %s\n", folder.empty() ? "compiled-in definitions" : folder.c_str(),
              found.warnings.size(), found.err ? "faults found, the service would not start" : "no faults");
  std::fflush(stdout);
  return found.err ? 1 : 0;
}

}  // namespace trawlmate

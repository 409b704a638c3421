#include "spider_engine/init.h"

#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task_result/init.h"

namespace trawlmate::spider_engine {

Error Init() {
  if (Error err = chrome_action::InitConfig()) return err;
  return task_result::InitCache();
}

}  // namespace trawlmate::spider_engine

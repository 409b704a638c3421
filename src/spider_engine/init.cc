/*
 * Starts the engine in two steps: a definition fault returns before InitCache runs, and the partly
 * filled registry is dropped with it.
 */
#include "spider_engine/init.h"

#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task_result/init.h"

namespace trawlmate::spider_engine {

Result<chrome_action::RegistryPtr> Init() {
  Result<chrome_action::RegistryPtr> registry = chrome_action::NewRegistry();
  if (registry.err) return registry.err;
  if (Error err = task_result::InitCache()) return err;
  return registry;
}

}  // namespace trawlmate::spider_engine

// Engine start-up: loads and checks the task registry, then empties the finished-run archive
// folder. Called once on the start-up thread after the settings and log channels exist; gives the
// registry, or an error meant to stop the program.
#pragma once

#include <string>

#include "spider_engine/chrome_action/registry.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine {

Result<chrome_action::RegistryPtr> Init();

}  // namespace trawlmate::spider_engine

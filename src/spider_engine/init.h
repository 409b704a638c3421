// Engine start-up: loads and checks the task registry, then empties the finished-run archive
// folder. Called once on the start-up thread after the settings and log channels exist; an
// error is meant to stop the program.
#pragma once

#include <string>

#include "utils/result/result.h"

namespace trawlmate::spider_engine {

Error Init();

}  // namespace trawlmate::spider_engine

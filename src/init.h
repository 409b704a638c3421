// Start-up work of the process after the run mode is chosen, in order: settings, log channels,
// browsers left by an earlier service, engine, result folders. A failure ends the process with a
// message on standard error. This is where the engine is put together: the result service, the
// definitions and the MySQL service, handed down from here to everything that makes runs.
#pragma once

#include <string_view>

#include "spider_engine/task/engine.h"

namespace trawlmate {

// The process's engine.
spider_engine::task::Engine Init();

// Creates the archive folder and the three result folders when they are missing, so that a fresh
// installation keeps its finished runs and writes its workbooks and books. A folder that cannot
// be created is logged; the runs that need it then fail to write, as before.
void CreateResultFolders();

// Writes `message` on standard error and ends the process with a failure status.
[[noreturn]] void AbortStartup(std::string_view message);

}  // namespace trawlmate

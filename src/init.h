// Start-up work of the process after the run mode is chosen, in order: settings, log channels,
// engine. A failure ends the process with a message on standard error.
#pragma once

#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate {

void Init();

// Engine start-up: load the task registry, then empty the finished-run archive folder.
Error InitSpiderEngine();
// Loads and checks the compiled-in task definitions of the run mode.
Error LoadTaskRegistry();
// Removes every entry inside `dir` with its contents; the folder stays, a missing one is fine.
Error ClearFolder(const std::string& dir);

// Writes `message` on standard error and ends the process with a failure status.
[[noreturn]] void AbortStartup(std::string_view message);

}  // namespace trawlmate

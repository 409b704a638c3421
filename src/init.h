// Start-up work of the process after the run mode is chosen, in order: settings, log channels,
// browsers left by an earlier service, engine, result folders. A failure ends the process with a
// message on standard error.
#pragma once

#include <string_view>

namespace trawlmate {

void Init();

// Creates the archive folder and the three result folders when they are missing, so that a fresh
// installation keeps its finished runs and writes its workbooks and books. A folder that cannot
// be created is logged; the runs that need it then fail to write, as before.
void CreateResultFolders();

// Writes `message` on standard error and ends the process with a failure status.
[[noreturn]] void AbortStartup(std::string_view message);

}  // namespace trawlmate

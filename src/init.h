// Start-up work of the process after the run mode is chosen, in order: settings, log channels,
// engine. A failure ends the process with a message on standard error.
#pragma once

#include <string_view>

namespace trawlmate {

void Init();

// Writes `message` on standard error and ends the process with a failure status.
[[noreturn]] void AbortStartup(std::string_view message);

}  // namespace trawlmate

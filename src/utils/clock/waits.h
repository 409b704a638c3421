// Named fixed waits of the system. Use them through clock::Scaled / clock::Sleep or a context's
// wait, never as raw literals at the call site.
#pragma once

#include <chrono>

namespace trawlmate::utils::clock::waits {

using namespace std::chrono_literals;

// Retry routine: the first pause when the caller gives none.
inline constexpr auto kRetryDefaultPause = 500ms;

// In-page file download: how long to wait for the body after the page's fetch.
inline constexpr auto kFileDownloadTimeout = 300s;

}  // namespace trawlmate::utils::clock::waits

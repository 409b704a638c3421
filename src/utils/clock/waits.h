// Named fixed waits of the system. Sleep them with clock::Sleep (which scales them and ends with
// the sleeper's context); limits go through clock::Scaled. Never raw literals at the call site.
#pragma once

#include <chrono>

namespace trawlmate::utils::clock::waits {

using namespace std::chrono_literals;

// Retry routine: the first pause when the caller gives none.
inline constexpr auto kRetryDefaultPause = 500ms;

// In-page file download: how long to wait for the body after the page's fetch.
inline constexpr auto kFileDownloadTimeout = 300s;
// EPUB book: the first pause between attempts to fetch the cover image.
inline constexpr auto kEpubCoverRetryPause = 3s;
// EPUB book: the time limit of one fetch of the cover image (connect to last byte).
inline constexpr auto kEpubCoverFetchLimit = 30s;
// Browser: how long a started browser may take to report its DevTools endpoint.
inline constexpr auto kBrowserStartLimit = 20s;
// Browser: how long a tab's graceful close may take (the browser's answer to the close and its
// exit) before the browser's process group is killed.
inline constexpr auto kBrowserCloseGrace = 3s;
// Browser: at start-up, how long the killed processes of a browser left by an ended service may
// take to go before its profile is removed anyway.
inline constexpr auto kLeftBrowserExitLimit = 10s;
// Browser: the pause between two looks for the first page of a started browser.
inline constexpr auto kPageTargetPoll = 2ms;
// Element lookup by JavaScript path: the pause between two attempts.
inline constexpr auto kElementLookupPoll = 5ms;
// Navigation: reload when no status has arrived for this long.
inline constexpr auto kNavigateReloadPeriod = 5s;
// Navigation: give up waiting for the status after this long.
inline constexpr auto kNavigateLimit = 300s;

// Action service: the first pause between attempts of a run of page actions.
inline constexpr auto kActionRetryPause = 5s;
// Page turning: the first pause between attempts of a scripted step.
inline constexpr auto kTurnPageRetryPause = 5s;
// Page turning: the settle time before reading the next page's URL, before the check of a
// clicked pager and around its click.
inline constexpr auto kTurnPageWait = 5s;

// Politeness: how long a host's robots.txt is kept; how long a robots.txt that could not be
// read (a 5xx answer, an unreachable host) disallows the host before it is fetched again; the
// longest a fetch of one may take.
inline constexpr auto kRobotsKeep = 24h;
inline constexpr auto kRobotsRetry = 1min;
inline constexpr auto kRobotsFetchLimit = 30s;

// Run engine: the tab of a normal task's execution.
inline constexpr auto kTaskTabTimeout = 10min;
// Run engine: a range page run's time-out per page (a tab of a static page, the one tab of a
// dynamic loop).
inline constexpr auto kPageRunTimeoutPerPage = 10min;
// Run engine: the tab of each page of a paged child with next-URL paging.
inline constexpr auto kSubStaticPageTabTimeout = 30min;
// Run engine: the one tab of a paged child with in-place paging, for all of its pages.
inline constexpr auto kSubDynamicPageTabTimeout = 1h;

// HTTP server: the pause after a failed accept (no descriptor left, say) before the next one, so
// a listener whose connections cannot be taken waits instead of spinning.
inline constexpr auto kAcceptErrorPause = 100ms;

// Dashboard WebSocket: the pause between two heartbeats of a connection.
inline constexpr auto kWebSocketHeartbeat = 2s;
// Dashboard WebSocket: a listener whose oldest queued frame (the one being written included) has
// waited this long is closed and dropped, so a client that stops reading costs nothing more.
inline constexpr auto kWebSocketWriteLimit = 10s;
// Dashboard WebSocket: a listener from which nothing has come for half this long is pinged; one
// from which nothing (not even the pong) has come for this long is closed.
inline constexpr auto kWebSocketIdleLimit = 60s;

// Service stop: the grace the executions in flight get when the service stops its runs, and the
// longest it waits for the runs to write what they collected before it ends.
inline constexpr auto kShutdownGrace = 3s;
inline constexpr auto kShutdownRunsBound = 10s;

}  // namespace trawlmate::utils::clock::waits

// Route registration of the main server: the API routes first, then the shell routes (liveness
// probe, dashboard page, embedded assets).
#pragma once

#include <string_view>

#include "http/http.h"

namespace trawlmate {

// Every route of the main server, in registration order.
void Register(http::Server& server);
// The API routes (router_gen.cc).
void GeneratedRegister(http::Server& server);
// The shell routes (router.cc); "/" only in run mode docker; then the dashboard routes.
void CustomizedRegister(http::Server& server);
// The dashboard's snapshot routes and WebSocket streams, served by the result service's handlers
// (asked for once per route, here). A stream write that has not completed within
// kWebSocketWriteLimit fails and drops its listener.
void DashboardRegister(http::Server& server);

// The answer for GET /assets/...: `request_path` is the whole request path ("/assets/js/dash.js").
http::Response ServeAsset(std::string_view request_path);
// The dashboard script with the first two "$hostName" replaced by `host`.
Result<std::string> DashboardScript(std::string_view host);
// spider_host_name, or "127.0.0.1:8888" when unset or empty.
std::string SpiderHostName();

}  // namespace trawlmate

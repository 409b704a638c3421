// Route registration of the main server: the API routes first, then the shell routes (liveness
// probe, dashboard page, embedded assets).
#pragma once

#include <cstddef>
#include <string_view>

#include "http/http.h"
#include "spider_engine/task/engine.h"
#include "spider_engine/task_result/service.h"

namespace trawlmate {

// Every route of the main server, in registration order; the API runs runs of `engine` and the
// dashboard shows its result service. The engine outlives the server.
void Register(http::Server& server, const spider_engine::task::Engine& engine);
// The API routes (router_gen.cc).
void GeneratedRegister(http::Server& server, const spider_engine::task::Engine& engine);
// The shell routes (router.cc); "/" only in run mode docker; then the dashboard routes.
void CustomizedRegister(http::Server& server, const spider_engine::task::Engine& engine);
// The dashboard's snapshot routes and WebSocket streams, served by the result service's handlers
// (asked for once per route, here). The streams run on the I/O threads, with one heartbeat timer
// per scene. A listener is closed and dropped when its outbox holds more than
// kWebSocketOutboxLimit bytes, when its oldest queued frame has waited kWebSocketWriteLimit, when
// it sends a message over kWebSocketReadLimit bytes, or when nothing (not even a pong) came from
// it for kWebSocketIdleLimit.
void DashboardRegister(http::Server& server, spider_engine::task_result::Service& results);
// Clients of the streams send control frames only.
inline constexpr size_t kWebSocketReadLimit = 4 << 10;
// Bytes of frames one listener may have queued and not yet taken: some hundred progress messages.
inline constexpr size_t kWebSocketOutboxLimit = 4 << 20;

// The answer for GET /assets/...: `request_path` is the whole request path ("/assets/js/dash.js").
http::Response ServeAsset(std::string_view request_path);
// The dashboard script with the first two "$hostName" replaced by `host`.
Result<std::string> DashboardScript(std::string_view host);
// spider_host_name, or "127.0.0.1:8888" when unset or empty.
std::string SpiderHostName();

}  // namespace trawlmate

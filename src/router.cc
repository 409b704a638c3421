/*
 * Answers the dashboard's page and assets from files held in the program, and ties the shell and
 * dashboard paths to their handlers. CustomizedRegister runs while the server is set up and calls
 * DashboardRegister; from then on requests reach the functions and lambdas bound there. Page and
 * assets come out of one shared StaticFS, and the script has the service's host put in on its way
 * out. A file that cannot be read becomes a 404 answer carrying the error's text.
 */
#include "router.h"

#include <cstdlib>

#include "global_var/settings.h"
#include "http/media_type.h"
#include "spider_engine/task_result/service.h"
#include "static_files.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"
#include "utils/strings/strings.h"

namespace trawlmate {

namespace {

// Built on first use and then shared; a local static is initialized once even when several
// requests arrive together.
const embed::FS& StaticFS() {
  static const embed::FS fs(embed::StaticResource());
  return fs;
}

http::Response Ping(http::Request&) { return http::Response::Json(200, {{"message", "pong"}}); }

http::Response DashboardPage(http::Request&) {
  auto page = StaticFS().ReadFile("static_resource/views/dash.html");
  if (page.err) return http::Response::Text(404, page.err.message());
  return http::Response::Data(200, "text/html", std::string(page.value));
}

}  // namespace

// Read again for each script request. The default does not follow TRAWLMATE_PORT, so a service on
// another port needs this variable set as well.
std::string SpiderHostName() {
  const char* v = std::getenv("spider_host_name");
  return v == nullptr || *v == '\0' ? std::string("127.0.0.1:8888") : std::string(v);
}

Result<std::string> DashboardScript(std::string_view host) {
  auto file = StaticFS().ReadFile("static_resource/assets/js/dash.js");
  if (file.err) return file.err;
  return utils::strings::ReplaceN(file.value, "$hostName", host, 2);
}

http::Response ServeAsset(std::string_view request_path) {
  // The path brings its own leading slash: "/assets/js/dash.js" becomes
  // "static_resource/assets/js/dash.js".
  std::string name = "static_resource" + std::string(request_path);
  std::string bytes;
  if (name.find("dash.js") != std::string::npos) {
    auto script = DashboardScript(SpiderHostName());
    if (script.err) return http::Response::Text(404, script.err.message());
    bytes = std::move(script.value);
  } else {
    auto file = StaticFS().ReadFile(name);
    if (file.err) return http::Response::Text(404, file.err.message());
    bytes = std::string(file.value);
  }
  // Checked after the lookup, so a missing file reports its read error and this message is left
  // for files that were found but have no extension.
  std::string_view ext = http::ExtensionOf(name);
  if (ext.empty()) return http::Response::Text(404, "fileName without ext not support");
  return http::Response::Data(200, http::MediaTypeByExtension(ext), std::move(bytes));
}

void CustomizedRegister(http::Server& server, const spider_engine::task::Engine& engine) {
  server.Get("/ping", Ping);
  // The run mode is read here, not per request, so BizScene must be set before registration, as
  // main does.
  if (global_var::BizScene == "docker") server.Get("/", DashboardPage);
  server.Get("/assets/*filepath", [](http::Request& req) { return ServeAsset(req.path()); });
  DashboardRegister(server, *engine.Results);
}

void DashboardRegister(http::Server& server, spider_engine::task_result::Service& results) {
  namespace task_result = spider_engine::task_result;
  const std::pair<const char*, const char*> snapshots[] = {
      {"/dash_current", task_result::Http_DashCurrent},
      {"/dash_finish", task_result::Http_DashFinish},
  };
  for (const auto& [path, scene] : snapshots) {
    auto handler = results.GetHttpHandler(scene);
    server.Get(path, [handler](http::Request& req) { return handler.Handler(req); });
  }
  const std::pair<const char*, const char*> streams[] = {
      {"/task_progress", task_result::WebSocket_Progress},
      {"/task_err", task_result::WebSocket_TaskErr},
      {"/store_result", task_result::WebSocket_StoreResult},
      {"/field_not_exist", task_result::WebSocket_FieldNotExist},
      {"/value_check", task_result::WebSocket_ValueCheck},
      {"/optimize_err", task_result::WebSocket_OptimizeErr},
      {"/cost_time", task_result::WebSocket_CostTime},
      {"/newTask", task_result::WebSocket_NewTask},
      {"/finishTask", task_result::WebSocket_FinishTask},
      {"/errorTask", task_result::WebSocket_ErrorTask},
  };
  // Scales first and then cuts to whole milliseconds, so a fraction is dropped once, at the end.
  auto ms = [](auto wait) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(utils::clock::Scaled(wait));
  };
  http::WebSocketOptions options;
  options.mode = http::WebSocketOptions::Mode::kInline;
  options.write_timeout = ms(utils::clock::waits::kWebSocketWriteLimit);
  options.idle_timeout = ms(utils::clock::waits::kWebSocketIdleLimit);
  options.read_limit = kWebSocketReadLimit;
  options.outbox_limit = kWebSocketOutboxLimit;
  // Route and timer capture the same handler pointer, so the heartbeat reaches the connections
  // that the route took in.
  for (const auto& [path, scene] : streams) {
    auto handler = results.GetWebSocketHandler(scene);
    server.GetWebSocket(
        path,
        [handler](http::Request& req, http::Upgrade& up) { handler->WSHeartBeatHandler(req, up); },
        options);
    // One timer per scene: the heartbeat of all its connections.
    server.Every(ms(utils::clock::waits::kWebSocketHeartbeat), [handler] { handler->HeartBeat(); });
  }
}

}  // namespace trawlmate

// The process entry: one argument chooses the run mode ("docker" or "electron"), or "check"
// checks the task definitions without starting anything (see check.h).
//
// Listen ports: 8888 for the main server and 8555 for the runtime statistics. The environment
// variables TRAWLMATE_PORT and TRAWLMATE_STATS_PORT override them, so that tests and benchmarks
// can run the service beside a live one.
#include <sys/prctl.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/log.h"
#include "check.h"
#include "global_var/settings.h"
#include "http/access.h"
#include "http/cors.h"
#include "http/http.h"
#include "init.h"
#include "router.h"
#include "biz/view_service/background_jobs.h"
#include "runtime_stats/runtime_stats.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/task/service.h"
#include "utils/clock/waits.h"
#include "utils/file_path/file_path.h"

namespace {

uint16_t PortFromEnv(const char* name, uint16_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) {
    trawlmate::AbortStartup(std::string("invalid ") + name + ": " + v);
  }
  return static_cast<uint16_t>(port);
}

// The cross-origin policy, and with an API token set the token check after it (a preflight
// carries no credentials). The dashboard page and its files hold no data and must load for the
// page to ask for the token, so they stay open with /ping.
trawlmate::http::Middleware AccessPolicy() {
  using namespace trawlmate;
  http::CorsConfig cors;
  if (global_var::ApiToken.empty()) {
    // On the result log: the default log echoes to standard error, which stays as it was.
    client::ResultLog().Warn(
        "the API is open: TRAWLMATE_API_TOKEN is not set, so whoever reaches this port may use "
        "every route");
    return http::Cors(cors);
  }
  // The dashboard may be served under another origin than the one its script calls.
  cors.allow_headers.push_back("Authorization");
  return http::Chain({http::Cors(cors), http::RequireToken({.token = global_var::ApiToken,
                                                            .open_paths = {"/ping", "/"},
                                                            .open_prefixes = {"/assets/"}})});
}

// The runs in progress when the service is asked to stop: each is stopped (what is in flight
// gets a short grace) and the asynchronous ones are given a bounded time to write what they
// collected; the synchronous ones answer their requests within the server's own stop.
void EndRuns(const trawlmate::spider_engine::task::Engine& engine) {
  using namespace trawlmate;
  spider_engine::task::StopAllRuns(engine, utils::clock::waits::kShutdownGrace);
  auto bound = utils::Context::WithTimeout(utils::Context::Background(),
                                          utils::clock::waits::kShutdownRunsBound);
  if (Error err = biz::view_service::WaitJobs(bound)) {
    client::Default().Warn("the service stops before every run has ended",
                           {{"runs", static_cast<int64_t>(biz::view_service::RunningJobs())}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trawlmate;
  if (argc < 2) AbortStartup("请输入启动参数");
  std::string scene = argv[1];
  if (scene == "check") return RunCheck(argc, argv);
  if (scene != "docker" && scene != "electron") AbortStartup("未配置的启动参数");
  global_var::BizScene = scene;

  // Signals are caught from here on, so a stop during start-up is served once the server runs.
  http::InstallStopSignals();
  // Browser processes started later are re-parented to us when their launcher exits.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Leaked like the server below: handler threads and background runs use it to the end.
  const auto* engine = new spider_engine::task::Engine(Init());
  runtime_stats::Start(PortFromEnv("TRAWLMATE_STATS_PORT", 8555));

  uint16_t port = PortFromEnv("TRAWLMATE_PORT", 8888);
  // Leaked on purpose: the process ends without tearing down what handler threads may still use.
  http::ServerOptions options;
  options.blocking_threads = global_var::HttpBlockingThreads;
  options.max_websockets = global_var::MaxWebSockets;
  auto* server = new http::Server(options);
  server->Use(AccessPolicy());
  Register(*server, *engine);
  if (auto err = server->Listen("0.0.0.0", port)) AbortStartup(err.message());

  server->Start();
  http::WaitForStopSignal();
  if (global_var::BizScene == "electron") std::fputs("Shutting down server...\n", stdout);
  EndRuns(*engine);
  server->Stop();
  // Whatever is still being written now is left unwritten rather than left in part.
  utils::file_path::EndFileWrites();
  spider_engine::browser::TerminateAllBrowsers();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check of sanitized builds, so it runs here (when leak detection
  // is on): the tests that run the service see its leaks.
  __lsan_do_leak_check();
#endif
  // Runs still in progress are not waited for.
  std::_Exit(0);
}

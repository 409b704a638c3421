// Access control of the built service: with an API token set, both listeners ask every request
// for it (bearer header, or the "token" query parameter on a WebSocket handshake) except /ping
// and the dashboard's own page and files; the token never reaches a log. Without one the
// service warns once that the API is open. The desktop app's book settings ask for its header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace trawlmate {
namespace {

using testing::HttpGet;
using testing::HttpRequest;
using testing::ServiceOptions;
using testing::ServiceProcess;
using testing::WsClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kToken = "tok-3f9a.b_c~XYZ";
constexpr const char* kRefused = "401 Unauthorized: this service asks for its API token";

// What the service wrote into its log files.
std::string LogFiles(const ServiceProcess& p) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.workdir() + "/trawlmate_log", ec)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;  // a link names a dated file
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

// Everything the service wrote: its log files, standard output and standard error.
std::string AllOutput(const ServiceProcess& p) { return LogFiles(p) + p.Stdout() + p.Stderr(); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TokenService : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions opts;
    opts.args = {"docker"};
    opts.env = {{"TRAWLMATE_API_TOKEN", kToken}};
    StartService(std::move(opts));
  }
};

TEST_F(TokenService, EveryRouteButPingAsksForTheToken) {
  const Headers none;
  const Headers right = {{"Authorization", std::string("Bearer ") + kToken}};
  struct Case {
    bool stats;  // the statistics listener, else the API one
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {false, "/ping", none, 200},
      {false, "/", none, 200},  // the dashboard page asks for the token itself
      {false, "/assets/js/dash.js", none, 200},
      {false, "/dash_current", none, 401},
      {false, "/dash_current", right, 200},
      {false, "/dash_current", {{"Authorization", std::string("bearer ") + kToken}}, 200},
      {false, "/dash_current", {{"Authorization", std::string("Bearer ") + kToken + "x"}}, 401},
      {false, "/dash_current", {{"Authorization", "Bearer tok-3f9a.b_c~XYz"}}, 401},
      {false, "/dash_current", {{"Authorization", "Bearer "}}, 401},
      {false, "/dash_current", {{"Authorization", kToken}}, 401},
      {false, "/dash_current", {{"Authorization", std::string("Basic ") + kToken}}, 401},
      {false, "/dash_current?token=" + std::string(kToken), none, 401},  // only on sockets
      {false, "/dash_finish", none, 401},
      {false, "/all_tasks", none, 401},
      {false, "/all_tasks", right, 200},
      {false, "/hello", none, 401},
      {false, "/download?file_name=x.xlsx", none, 401},
      {false, "/async_task?task_id=999999&biz_id=1", none, 401},
      {false, "/stop_task?tag=x", none, 401},
      {false, "/assets/../dash_current", none, 401},
      {false, "/no/such/route", none, 401},
      {false, "/no/such/route", right, 404},
      {true, "/metrics", none, 401},
      {true, "/metrics", right, 200},
      {true, "/debug/stats.json", none, 401},
      {true, "/debug/stats.json", right, 200},
      {true, "/debug/stats", none, 200},  // the page asks for the token itself
  };
  for (const Case& c : cases) {
    uint16_t p = c.stats ? service_->stats_port() : port();
    auto a = HttpGet(p, c.target, c.headers);
    std::string what = (c.stats ? "stats " : "api ") + c.target +
                       (c.headers.empty() ? "" : " " + c.headers[0].second);
    EXPECT_EQ(a.status, c.status) << what;
    if (c.status == 401) {
      EXPECT_EQ(a.body, kRefused) << what;
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(a.Header("WWW-Authenticate"), "Bearer") << what;
    }
  }
}

TEST_F(TokenService, WebSocketsTakeTheTokenAsHeaderOrQuery) {
  const std::string query = "/task_progress?token=" + testing::QueryEscape(kToken);
  struct Case {
    std::string path;
    Headers headers;
    bool accepted;
  } cases[] = {
      {"/task_progress", {}, false},
      {"/task_progress?token=wrong", {}, false},
      {"/task_progress?token=", {}, false},
      {query, {}, true},
      {"/task_progress", {{"Authorization", std::string("Bearer ") + kToken}}, true},
      {"/finishTask?token=" + testing::QueryEscape(kToken), {}, true},
  };
  for (const Case& c : cases) {
    WsClient ws(port());
    ASSERT_TRUE(ws.connected());
    std::string head = ws.Handshake(c.path, c.headers);
    if (c.accepted) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << c.path << "\n" << head;
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 401", 0), 0u) << c.path << "\n" << head;
    }
  }
}

// A preflight carries no credentials: it is answered as without a token, and the dashboard's
// header may be sent from another origin. The desktop app's header may not.
TEST_F(TokenService, PreflightIsAnsweredWithoutTheToken) {
  auto a = HttpRequest(port(), "OPTIONS", "/dash_current",
                       {{"Origin", "http://other.example.test"},
                        {"Access-Control-Request-Method", "GET"},
                        {"Access-Control-Request-Headers", "authorization"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Origin,Authorization");
  // A refusal to another origin still carries the cross-origin headers, so its page can read it.
  auto refused = HttpGet(port(), "/dash_current", {{"Origin", "http://other.example.test"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(TokenService, TheTokenIsNeverLoggedAndNoOpenApiWarning) {
  // Requests that carry the token in each form, a refused one and a failing one among them.
  HttpGet(port(), "/dash_current", {{"Authorization", std::string("Bearer ") + kToken}});
  HttpGet(port(), "/task?task_id=abc&biz_id=1", {{"Authorization", std::string("Bearer ") + kToken}});
  {
    WsClient ws(port());
    ws.Handshake("/task_progress?token=" + testing::QueryEscape(kToken));
  }
  HttpGet(port(), "/dash_current?token=" + std::string(kToken));
  std::string out = AllOutput(*service_);
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find("the API is open"), std::string::npos);
}

TEST(OpenService, WarnsOnceThatTheApiIsOpenAndServesAsBefore) {
  ServiceProcess p(ServiceOptions{{"docker"}});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  EXPECT_EQ(HttpGet(p.port(), "/dash_current").status, 200);
  EXPECT_EQ(HttpGet(p.stats_port(), "/metrics").status, 200);
  // Written (and flushed) before the listener opens, so before /ping first answered.
  std::string out = LogFiles(p);
  EXPECT_EQ(Count(out, "the API is open"), 1u) << out;
}

// The book settings of the desktop app (electron scene, a loopback peer) ask for its header, which
// a cross-site form cannot send and the cross-origin policy does not allow.
TEST(DesktopBookSettings, AskForTheDesktopHeader) {
  ServiceProcess p(ServiceOptions{{"electron"}});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  testing::TempDir dir;
  const std::string refused =
      "[AsyncSpiderEpubTask] chrome_path and file_dir are accepted only from the desktop app on "
      "this machine";
  const std::string submitted = R"({"msg":"任务已提交"})";
  struct Case {
    std::string chrome_path;
    std::string file_dir;
    Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"", dir.path(), {}, 400, refused},
      {"/bin/sh", "", {}, 400, refused},
      {"", dir.path(), {{"X-Trawlmate-Client", "0"}}, 400, refused},
      {"", dir.path(), {{"X-Trawlmate-Client", "1"}}, 200, submitted},
      {"/bin/sh", "", {{"x-trawlmate-client", "1"}}, 200, submitted},
      {"", "", {}, 200, submitted},  // a book run without settings needs no header
  };
  for (const Case& c : cases) {
    Headers headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    // An unknown task: the request is checked and answered, and no run starts a browser.
    std::string body = R"({"task_id":999999,"biz_id":"http://127.0.0.1:9/","attach_file_name":"a",)"
                       R"("chrome_path":")" + c.chrome_path + R"(","file_dir":")" + c.file_dir + "\"}";
    auto a = HttpRequest(p.port(), "POST", "/async_spider_epub_task", headers, body);
    EXPECT_EQ(a.status, c.status) << body;
    EXPECT_EQ(a.body, c.answer) << body;
  }
  // Another origin's page cannot add the header: the preflight does not allow it.
  auto preflight = HttpRequest(p.port(), "OPTIONS", "/async_spider_epub_task",
                               {{"Origin", "http://other.example.test"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type,x-trawlmate-client"}});
  EXPECT_EQ(preflight.status, 204);
  std::string allowed = preflight.Header("Access-Control-Allow-Headers");
  std::transform(allowed.begin(), allowed.end(), allowed.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  EXPECT_EQ(allowed.find("x-trawlmate-client"), std::string::npos) << allowed;
  EXPECT_EQ(allowed.find('*'), std::string::npos) << allowed;
}

}  // namespace
}  // namespace trawlmate

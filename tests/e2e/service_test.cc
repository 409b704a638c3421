// The built service as a child process: argument handling, the shell routes, the CORS policy,
// the statistics listener and how each run mode ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"
#include "utils/value/value.h"

namespace trawlmate {
namespace {

using testing::HttpGet;
using testing::HttpRequest;
using testing::ServiceOptions;
using testing::ServiceProcess;

constexpr const char* kHost = "spider.example.test:9123";

TEST(ServiceArguments, MissingOrUnknownSceneStopsAtOnce) {
  // The first argument alone selects the scene, and it must match exactly: a capital letter is
  // refused, and an empty first argument is not skipped in favour of the valid one after it. Only
  // a start with no arguments gets the first message.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "请输入启动参数"},
      {{"Docker"}, "未配置的启动参数"},
      {{"server"}, "未配置的启动参数"},
      {{"", "docker"}, "未配置的启动参数"},
  };
  for (const auto& c : cases) {
    ServiceProcess p(ServiceOptions{c.args});
    // Wait returns an optional, so it is asserted to hold a status before it is read.
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    // The whole of stderr is compared, so any further line would fail the test.
    EXPECT_EQ(p.Stderr(), std::string(c.message) + "\n");
    // Status 0 stands for no HTTP answer, as no real response carries it.
    EXPECT_EQ(HttpGet(p.port(), "/ping").status, 0) << "nothing is served";
    // Nothing of the start-up ran: no log folder.
    EXPECT_FALSE(std::filesystem::exists(p.workdir() + "/trawlmate_log"));
  }
}

TEST(ServiceStartup, UnusableLogOrArchiveFolderStopsStartup) {
  // A plain file under the folder's name keeps the service from using that path as a directory.
  // The message is searched for as a part of stderr, so text around it may vary.
  struct Case {
    const char* blocker;  // a plain file where the folder should be
    const char* message;
  } cases[] = {
      {"trawlmate_log", "init log: log folder"},
      {"temp", "/temp: Not a directory"},
  };
  for (const auto& c : cases) {
    ServiceOptions opts;
    opts.args = {"docker"};
    // The file has to be there before the process starts, since the folders are set up during
    // start-up. The temporary stream closes at once, which puts the byte on disk.
    opts.before_start = [&](const std::string& dir) { std::ofstream(dir + "/" + c.blocker) << "x"; };
    ServiceProcess p(opts);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << c.blocker;
    EXPECT_NE(*status, 0) << c.blocker;
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
    EXPECT_EQ(HttpGet(p.port(), "/ping").status, 0);
  }
}

TEST(ServiceStartup, FaultyDefinitionFolderStopsStartup) {
  // Three ways a definition folder can be unusable: a definition with an empty url, a task id
  // already taken by the compiled-in 1.json, and a folder that does not exist.
  struct Case {
    const char* file;  // written into the folder; empty: the folder does not exist
    const char* bytes;
    std::string message;  // with {dir} for the folder
  } cases[] = {
      {"bad.json", R"j({"task_id": 9100, "url": ""})j",
       "第1个异常: filePath:[{dir}/bad.json] taskId:[9100] [navigate.DecodeAndCheckConf] CheckConf "
       "false, Url:[]\n"},
      {"dup.json", R"j({"task_id": 1, "url": "http://127.0.0.1/"})j",
       "taskId:[1] is defined twice: filePath:[all_task_json/1.json] and "
       "filePath:[{dir}/dup.json]"},
      {"", "", "task definition folder [{dir}] cannot be used: no such folder"},
  };
  for (const auto& c : cases) {
    ServiceOptions opts;
    opts.args = {"docker"};
    opts.before_start = [&](const std::string& workdir) {
      // Without a file nothing is created, so TRAWLMATE_TASK_DIR names a folder that is missing.
      if (*c.file == '\0') return;
      std::filesystem::create_directory(workdir + "/tasks");
      std::ofstream(workdir + "/tasks/" + c.file) << c.bytes;
    };
    opts.env = {{"TRAWLMATE_TASK_DIR", "tasks"}};  // the service runs in its working folder
    ServiceProcess p(opts);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << c.message;
    EXPECT_NE(*status, 0) << c.message;
    std::string message = c.message;
    // The service reports the folder as it was configured, not as an absolute path:
    // filePath:[{dir}/bad.json] becomes filePath:[tasks/bad.json]. One replacement of the five
    // characters is enough, as each message holds the placeholder once.
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, "tasks");
    EXPECT_NE(p.Stderr().find(message), std::string::npos) << p.Stderr();
    EXPECT_EQ(HttpGet(p.port(), "/ping").status, 0);
  }
}

// One service in the docker scene, started once for the suite. Its tests send requests that start
// no crawl, so they do not depend on each other's order; the archive test relies on the files laid
// down before the start.
class DockerService : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions opts;
    // The extra argument shows that whatever follows a valid scene does not stop the start.
    opts.args = {"docker", "ignored-extra-argument"};
    opts.env = {{"spider_host_name", kHost}};
    opts.before_start = [](const std::string& dir) {
      // Left-overs of an earlier run in the finished-run archive.
      std::filesystem::create_directories(dir + "/temp/old-run/nested");
      std::ofstream(dir + "/temp/old-run/nested/a.gob") << "x";
      std::ofstream(dir + "/temp/b.gob") << "y";
    };
    StartService(std::move(opts));
  }
};

TEST_F(DockerService, PingAnswersPong) {
  auto a = HttpGet(port(), "/ping");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"message":"pong"})");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(DockerService, ArchiveFolderWasEmptiedAndKept) {
  std::string dir = service_->workdir() + "/temp";
  // Asserted first because is_empty throws on a path that does not exist. The folder itself must
  // survive the clean-up, not only lose its contents.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A fresh installation has no result folders yet: the service makes them.
TEST_F(DockerService, ResultFoldersAreCreated) {
  for (const char* dir : {"excel", "txt", "epub"}) {
    EXPECT_TRUE(std::filesystem::is_directory(service_->workdir() + "/" + dir)) << dir;
  }
}

TEST_F(DockerService, PreflightFromAnotherOriginIsAnsweredAtOnce) {
  // The two request headers make this a CORS preflight. It must be answered without reaching the
  // task route, which is why the body is empty and the status is 204.
  auto a = HttpRequest(
      port(), "OPTIONS", "/task",
      {{"Origin", "http://other.example.test"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), "true");
  // The complete list is sent, although the request asked about GET alone.
  EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH");
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Origin");
  // In seconds: 43200 / 3600 = 12 hours during which a browser may reuse the answer.
  EXPECT_EQ(a.Header("Access-Control-Max-Age"), "43200");
}

TEST_F(DockerService, CrossOriginGetCarriesTheCorsHeaders) {
  auto a = HttpGet(port(), "/ping", {{"Origin", "http://other.example.test"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), "Content-Length");
  // The list of methods belongs to the preflight answer and must not appear on an ordinary
  // response.
  EXPECT_FALSE(a.HasHeader("Access-Control-Allow-Methods"));

  // Same origin, and no origin at all: untouched.
  std::string self = "http://127.0.0.1:" + std::to_string(port());
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{{"Origin", self}},
                       std::vector<std::pair<std::string, std::string>>{}}) {
    auto b = HttpGet(port(), "/ping", headers);
    EXPECT_EQ(b.status, 200);
    EXPECT_FALSE(b.HasHeader("Access-Control-Allow-Origin"));
  }
}

TEST_F(DockerService, DashboardPageAtRoot) {
  auto a = HttpGet(port(), "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html");
  // The page in the source tree is the expected value. Equality with it also means that nothing is
  // filled in on this page, unlike in the script tested below.
  std::ifstream in(std::string(TRAWLMATE_SOURCE_DIR) + "/src/static_resource/views/dash.html");
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(a.body, page);
}

TEST_F(DockerService, DashboardScriptCarriesTheConfiguredHost) {
  // The source map repeats the script's text, so the host has to be filled in there as well.
  for (const char* path : {"/assets/js/dash.js", "/assets/js/dash.js.map"}) {
    auto a = HttpGet(port(), path);
    EXPECT_EQ(a.status, 200) << path;
    // The quotes are part of the search, so the address must be exactly the scheme and the
    // configured host, with nothing added at either end.
    EXPECT_NE(a.body.find(std::string("\"http://") + kHost + "\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(std::string("\"ws://") + kHost + "\""), std::string::npos) << a.body;
    // Searches the whole body, so one placeholder left anywhere fails the test.
    EXPECT_EQ(a.body.find("$hostName"), std::string::npos) << a.body;
  }
  EXPECT_EQ(HttpGet(port(), "/assets/js/dash.js").Header("Content-Type"),
            "text/javascript; charset=utf-8");
  // /etc/mime.types knows no ".map": no content type.
  EXPECT_FALSE(HttpGet(port(), "/assets/js/dash.js.map").HasHeader("Content-Type"));
}

TEST_F(DockerService, EmbeddedAssetsAndMissingOnes) {
  auto svg = HttpGet(port(), "/assets/icons/avatar.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg.body.find("<svg"), std::string::npos);

  auto missing = HttpGet(port(), "/assets/nope.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "open static_resource/assets/nope.js: file does not exist");

  // A folder is answered like a missing file and not with a listing of its contents.
  auto no_ext = HttpGet(port(), "/assets/icons");
  EXPECT_EQ(no_ext.status, 404);
  EXPECT_EQ(no_ext.body, "open static_resource/assets/icons: file does not exist");
}

TEST_F(DockerService, ClimbingPathsFindNothing) {
  // The same climb written in several ways: plain dots, dots escaped in either case, an escaped
  // slash, and paths that go further up than the asset folder is deep.
  for (const char* path : {"/assets/../views/dash.html", "/assets/%2e%2e/views/dash.html",
                           "/assets/..%2fviews/dash.html", "/assets/js/../../../../etc/passwd",
                           "/assets/%2E%2E/%2E%2E/etc/passwd"}) {
    auto a = HttpGet(port(), path);
    EXPECT_EQ(a.status, 404) << path;
    // Besides the status, the body must show neither the dashboard page nor a line of the password
    // file, which these paths point at.
    EXPECT_EQ(a.body.find("<html"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << path;
  }
  auto unrouted = HttpGet(port(), "/nothing/here");
  // A path outside every route gets this fixed text, whereas a missing asset is answered with the
  // name it was looked up under.
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, "404 page not found");
}

TEST_F(DockerService, RuntimeStatisticsListener) {
  // The statistics have a port of their own, separate from the one that serves the API.
  auto page = HttpGet(service_->stats_port(), "/debug/stats");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("stats.json"), std::string::npos);

  auto json = HttpGet(service_->stats_port(), "/debug/stats.json");
  ASSERT_EQ(json.status, 200);
  auto v = ParseJson(json.body, false);
  ASSERT_TRUE(v.ok()) << json.body;
  const Value& now = v.value["current"];
  EXPECT_GT(now["rss_bytes"].get<int64_t>(), 0);
  // Resident memory is a part of the address space, so the virtual size has to be the larger
  // number.
  EXPECT_GT(now["vm_bytes"].get<int64_t>(), now["rss_bytes"].get<int64_t>());
  EXPECT_GE(now["threads"].get<int64_t>(), 3);
  EXPECT_GT(now["open_fds"].get<int64_t>(), 2);
  EXPECT_GT(now["uptime_seconds"].get<double>(), 0);
  EXPECT_TRUE(now.contains("cpu_user_seconds"));
  EXPECT_TRUE(now.contains("cpu_system_seconds"));
  EXPECT_TRUE(v.value["history"].is_array());
  // The mode the tests run the service in, shown with its browsers and in the metrics.
  const char* mode = std::getenv("TRAWLMATE_BROWSER_MODE");
  // Unset and empty both mean per_tab.
  const std::string want = mode != nullptr && *mode != 0 ? mode : "per_tab";
  // The default makes a missing mode compare as an empty string, which fails the check with a
  // readable message.
  EXPECT_EQ(v.value["browsers"].value("mode", ""), want);
  EXPECT_TRUE(v.value["browsers"]["running"].is_number());
  EXPECT_TRUE(v.value["browsers"]["contexts_open"].is_number());
  auto metrics = HttpGet(service_->stats_port(), "/metrics");
  // The mode is carried as a label with the value 1, for example
  // trawlmate_browser_mode{mode="per_tab"} 1.
  EXPECT_NE(metrics.body.find("trawlmate_browser_mode{mode=\"" + want + "\"} 1"), std::string::npos);
}

TEST(DockerServiceDefaults, DefaultHostAndCleanExitOnSigterm) {
  ServiceOptions opts;
  opts.args = {"docker"};
  // Removed explicitly, so that a value set in the shell running the tests cannot hide the
  // default.
  opts.unset_env = {"spider_host_name"};
  ServiceProcess p(opts);
  // The signal further down must reach a service that is fully up, or the exit status would say
  // nothing about its shutdown.
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  auto a = HttpGet(p.port(), "/assets/js/dash.js");
  EXPECT_NE(a.body.find("\"http://127.0.0.1:8888\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"ws://127.0.0.1:8888\""), std::string::npos) << a.body;

  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value());
  // A normal exit with 0, as opposed to death by the signal itself. The docker scene leaves
  // without the shutdown line that the electron scene prints.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p.Stdout().find("Shutting down server..."), std::string::npos);
}

TEST(ElectronService, NoDashboardAndShutdownOnSignal) {
  // Each signal ends its process, so every round starts a new one.
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceProcess p(ServiceOptions{{"electron"}});
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    EXPECT_EQ(HttpGet(p.port(), "/ping").body, R"({"message":"pong"})");
    // This scene has no route for the root page, while the API and the assets are still served.
    auto root = HttpGet(p.port(), "/");
    EXPECT_EQ(root.status, 404);
    EXPECT_EQ(root.body, "404 page not found");
    EXPECT_EQ(HttpGet(p.port(), "/assets/icons/logo.svg").status, 200);

    p.Signal(sig);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.Stdout().find("Shutting down server...\n"), std::string::npos) << p.Stdout();
  }
}

TEST(StatisticsPortTaken, OneErrorLineAndTheServiceRunsOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Taken on all local addresses, so the service's bind to that port collides whichever of them it
  // uses.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Only getsockname tells which port was chosen, and it comes in network byte order, hence ntohs.
  // The socket stays open until the end of the test, which keeps the port occupied while the
  // service starts.
  std::string taken = std::to_string(ntohs(addr.sin_port));

  ServiceProcess p(ServiceOptions{{"docker"}, {{"TRAWLMATE_STATS_PORT", taken}}});
  ASSERT_TRUE(p.WaitReady()) << p.Stderr();
  std::string err;
  // The service can be ready before the error is printed, so stderr is polled for up to 100 * 20
  // ms = 2 seconds, ending at the first output.
  for (int i = 0; i < 100 && err.empty(); ++i) {
    err = p.Stderr();
    if (err.empty()) usleep(20000);
  }
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
  // One line break means one line of output: the failure is reported once and nothing else is
  // written to stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(HttpGet(p.port(), "/ping").status, 200);
  ::close(fd);
}

}  // namespace
}  // namespace trawlmate

// The crawling API and the dashboard routes of the built service, over HTTP, with no run started,
// and the definition catalogue of each scene.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"
#include "support/ws_client.h"
#include "utils/value/value.h"

namespace trawlmate {
namespace {

using testing::HttpGet;
using testing::ServiceOptions;
using testing::ServiceProcess;
using testing::WsClient;

// The whole payload of a heartbeat frame; it is compared byte for byte, so a change in spacing or
// key order fails the heartbeat test.
constexpr const char* kHeart = R"({"heart":"heart"})";

// All tests of this suite share the one service started here, so none of them may leave a run
// going: the snapshot test expects /dash_current to be empty, whatever order the tests run in.
class ApiService : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions opts;
    opts.args = {"docker"};
    // The download test needs both files. r.txt lies in the txt folder that is served, and
    // secret.txt one level above it, so "../secret.txt" names a file that exists and its 404 is a
    // refusal, not a mere absence.
    opts.before_start = [](const std::string& dir) {
      std::filesystem::create_directories(dir + "/txt");
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before the callback returns.
      std::ofstream(dir + "/txt/r.txt") << "chapter one";
      std::ofstream(dir + "/secret.txt") << "secret";
    };
    StartService(std::move(opts));
  }
};

TEST_F(ApiService, HelloSnapshotAndBindingErrors) {
  auto hello = HttpGet(port(), "/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"data":"Welcome !"})");
  EXPECT_EQ(hello.Header("Content-Type"), "application/json; charset=utf-8");

  auto current = HttpGet(port(), "/dash_current");
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.body, "{}");

  auto bad = HttpGet(port(), "/task?task_id=abc&biz_id=1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unable to decode 'abc' as int64: invalid syntax");

  // The run routes reach their services: an unknown task is refused, synchronously with 400,
  // asynchronously in the message.
  auto sync = HttpGet(port(), "/task?task_id=999999&biz_id=1");
  EXPECT_EQ(sync.status, 400);
  // Only the id is looked for, because the exact wording is pinned in the table of the next test.
  EXPECT_NE(sync.body.find("999999"), std::string::npos) << sync.body;
  auto async = HttpGet(port(), "/async_task?task_id=999999&biz_id=1");
  EXPECT_EQ(async.status, 200);
  EXPECT_NE(async.body.find("999999"), std::string::npos) << async.body;
}

TEST_F(ApiService, BadRequestsAnswerWithTheirExactTexts) {
  const std::string json = "application/json";
  // A body nested far deeper than any request needs, well under the body limit.
  const std::string deep =
      R"({"file_name":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  // The list starts with b1 and the loop appends b2 to b1001, which makes 1001 ids, one more than
  // a request may have.
  std::string bizIds = "b1";
  for (int i = 2; i <= 1001; ++i) bizIds += ",b" + std::to_string(i);
  struct Case {
    const char* method;
    // Bounds are tried on both sides. A range ends at page_start + limit - 1, so 2147483600 with
    // limit 100 ends at 2147483699 and is refused, while 2147483647 with limit 1 ends exactly on
    // the last page and gets as far as the unknown task.
    const char* target;
    std::string body;  // sent as JSON when not empty
    // On the asynchronous page route an unknown task gives 200 with the reason in "msg", but a
    // parameter that cannot be decoded or is out of bounds gives 400 there too.
    int status;
    // Compared whole. The offset 268 of the first case follows from its body: the object is level
    // 1 and its 13 leading characters fill offsets 0 to 12, so the 256th bracket stands at offset
    // 268 and opens level 257.
    std::string answer;
  } cases[] = {
      // First, so that every later case also shows the service still serving.
      {"GET", "/download", deep, 400,
       "unable to decode the JSON body: nested deeper than 256 levels at offset 268"},
      {"GET", "/task", "[[[[1]]]]", 400,
       "unable to decode the JSON body: a JSON array is not an object"},
      {"GET", "/task?task_id=2&biz_id=", "", 400,
       "[GetTaskService] biz_id is empty, but the address of task_id:[2] needs one: "
       "[http://127.0.0.1:18088/film/detail/$biz_id.html]"},
      {"GET", "/async_task?task_id=21&biz_id=", "", 400,
       "[GetTaskService] biz_id is empty, but the address of task_id:[21] needs one: "
       "[http://127.0.0.1:18088/film/list/$biz_id.html]"},
      {"GET", "/task?biz_id=1", "", 400,
       "'TaskID' field is a 'required' parameter, but the request body does not have this "
       "parameter 'task_id'"},
      {"GET", "/page_task_excel?task_id=21&page_start=1", "", 400,
       "'Limit' field is a 'required' parameter, but the request body does not have this "
       "parameter 'limit'"},
      {"GET", "/download", "", 400,
       "'FileName' field is a 'required' parameter, but the request body does not have this "
       "parameter 'file_name'"},
      {"POST", "/async_no_limt_page_task", R"({"task_id":41,"biz_ids":"x"})", 400,
       "'TimeOut' field is a 'required' parameter, but the request body does not have this "
       "parameter 'time_out'"},
      {"GET", "/task?task_id=99999999999999999999&biz_id=1", "", 400,
       "unable to decode '99999999999999999999' as int64: value out of range"},
      {"GET", "/async_page_task?task_id=21&page_start=1&limit=2147483648", "", 400,
       "unable to decode '2147483648' as int32: value out of range"},
      {"POST", "/async_no_limt_page_task", R"({"task_id":41,"biz_ids":" , ,","time_out":10})",
       400, "bizId不能为空"},
      {"POST", "/async_spider_epub_task",
       R"({"task_id":41,"biz_id":"","attach_file_name":"a","file_dir":""})", 400, "bizId不能为空"},
      {"GET", "/page_task?task_id=999999&page_start=1&limit=1", "", 400,
       "chromeActionService not exist, taskId:[999999]"},
      {"GET", "/async_page_task?task_id=999999&page_start=1&limit=1", "", 200,
       R"({"msg":"chromeActionService not exist, taskId:[999999]"})"},
      // Page ranges and pauses beyond their bounds, before the definition is looked at.
      {"GET", "/page_task?task_id=999999&page_start=1&limit=2000000000", "", 400,
       "limit 2000000000 is more than the 10000 pages a run may have"},
      {"GET", "/page_task_excel?task_id=999999&page_start=1&limit=10001", "", 400,
       "limit 10001 is more than the 10000 pages a run may have"},
      {"GET", "/async_page_task?task_id=999999&page_start=2147483600&limit=100", "", 400,
       "the page range 2147483600 .. 2147483699 ends beyond the last page 2147483647"},
      {"GET", "/page_task?task_id=999999&page_start=2147483647&limit=2", "", 400,
       "the page range 2147483647 .. 2147483648 ends beyond the last page 2147483647"},
      {"GET", "/page_task?task_id=999999&page_start=2147483647&limit=1", "", 400,
       "chromeActionService not exist, taskId:[999999]"},
      {"GET", "/async_page_task?task_id=999999&page_start=1&limit=1&page_wait_time=3601", "", 400,
       "page_wait_time 3601 is more than the longest pause of 3600 seconds"},
      {"GET", "/async_page_task?task_id=999999&page_start=1&limit=1&page_wait_time=3600", "", 200,
       R"({"msg":"chromeActionService not exist, taskId:[999999]"})"},
      {"POST", "/async_no_limt_page_task",
       R"({"task_id":999999,"biz_ids":"a","time_out":10,"page_wait_time":2147483647})", 400,
       "page_wait_time 2147483647 is more than the longest pause of 3600 seconds"},
      {"POST", "/async_spider_epub_task",
       R"({"task_id":999999,"biz_id":"a","attach_file_name":"a","file_dir":"","page_wait_time":3601})",
       400, "page_wait_time 3601 is more than the longest pause of 3600 seconds"},
      // Biz ids beyond the bound of one request.
      {"POST", "/async_no_limt_page_task",
       R"({"task_id":999999,"biz_ids":")" + bizIds + R"(","time_out":10})", 400,
       "biz_ids has 1001 ids, more than the 1000 one request may have"},
  };
  // The cases run in order against the same service, and a failed expectation does not end the
  // loop, so one wrong text does not hide the others.
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", json);
    auto a = testing::HttpRequest(port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.answer) << c.target;
  }
}

// An asynchronous start answers once its run is admitted; the pages, and the pauses between them,
// are the background job's. No browser can start here, so the run's pages fail at once.
class AsyncStart : public testing::ServiceSuite {
 protected:
  // This suite has a service of its own because its test leaves a run current, which would spoil
  // the empty snapshot that ApiService expects.
  static void SetUpTestSuite() {
    ServiceOptions opts;
    opts.args = {"docker"};
    opts.env = {{"CHROME_PATH", "/nonexistent/headless-shell"}, {"MYSQL_DSN", ""}};
    StartService(std::move(opts));
  }
};

TEST_F(AsyncStart, AnswersOnceAdmittedWhileThePagesWaitInTheBackground) {
  // Task 21 appends the page number to its URL: every page is queued by the run itself, an hour
  // apart here, so the run is still current when the answer comes.
  const std::string start = "/async_page_task?task_id=21&page_start=1&limit=3&page_wait_time=3600";
  // Three pages have two pauses between them, two hours in all, so an answer that waited for the
  // pages could not arrive in any reasonable time.
  auto first = HttpGet(port(), start);
  EXPECT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.body, R"({"msg":"任务已提交"})");
  // The same start again is refused by admission while the first run waits between its pages.
  auto again = HttpGet(port(), start);
  // The refusal also comes with status 200, so only the body tells it from an accepted start.
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_NE(again.body, R"({"msg":"任务已提交"})");
  // The run's name carries the numbers of the request: task 21, start page 1, and 3, which is here
  // both the limit and the last page.
  EXPECT_NE(again.body.find("pt_id_21_1_3"), std::string::npos) << again.body;
  auto current = HttpGet(port(), "/dash_current");
  EXPECT_NE(current.body.find("pt_id_21_1_3"), std::string::npos) << current.body;
}

TEST_F(ApiService, CatalogueOfTheShippedDefinitions) {
  auto a = HttpGet(port(), "/all_tasks");
  ASSERT_EQ(a.status, 200);
  auto v = ParseJson(a.body, false);
  ASSERT_TRUE(v.ok()) << a.body;
  // A reference into v, which must therefore outlive the loop below.
  const Value& rows = v.value["multi_row_tasks"];
  ASSERT_TRUE(rows.is_array());
  int64_t maxCells = 0;
  // Starting at 0 with a strict comparison demands positive roots and also catches duplicates: 1,
  // 11, 21 passes, 11, 11 does not.
  int64_t lastRoot = 0;
  bool bookRow = false;
  for (const Value& row : rows) {
    // A row holds one cell per depth, and the root is the first task of the first cell. For root
    // 41 the second cell holds its sub-task 42.
    const Value& cells = row["depth_tasks"];
    maxCells = std::max<int64_t>(maxCells, cells.size());
    int64_t root = cells[0]["tasks"][0]["task_id"].get<int64_t>();
    EXPECT_GT(root, lastRoot) << "roots ascend";
    EXPECT_NE(root, 42) << "a sub-task is never a root";
    lastRoot = root;
    if (root == 41) {
      bookRow = true;
      // The child ids are a string here, whereas task_id is a number.
      EXPECT_EQ(cells[0]["tasks"][0]["child_tasks"], "42");
      EXPECT_EQ(cells[1]["tasks"][0]["task_id"], 42);
    }
  }
  // Without this a catalogue that lacks task 41 would pass, since the checks inside the branch
  // would never run.
  EXPECT_TRUE(bookRow);
  EXPECT_EQ(v.value["max_depth"].get<int64_t>(), maxCells);
}

TEST_F(ApiService, DownloadServesOnlyResultFiles) {
  auto ok = HttpGet(port(), "/download?file_name=r.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "chapter one");
  EXPECT_EQ(ok.Header("Content-Disposition"), "attachment; filename=\"r.txt\"");
  // The first two names decode to "../secret.txt". The third decodes once to "%2e%2e%2fsecret.txt"
  // and would reach the parent folder only if it were decoded a second time. All get the same 404
  // as a name that does not exist.
  for (const char* q :
       {"..%2Fsecret.txt", "%2e%2e%2fsecret.txt", "%252e%252e%252fsecret.txt", "missing.txt"}) {
    auto a = HttpGet(port(), std::string("/download?file_name=") + q);
    EXPECT_EQ(a.status, 404) << q;
  }
}

TEST_F(ApiService, HeartbeatsReachAReaderBesideAClientThatNeverReads) {
  // Connected first and kept in scope to the end of the test, so its unread connection is still
  // open while the reader waits for its frames.
  WsClient silent(port(), 4096);
  // rfind with position 0 can match only at the start, so this tests for a prefix; 101 is the
  // status that switches the connection to WebSocket.
  ASSERT_EQ(silent.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  WsClient reader(port());
  ASSERT_EQ(reader.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  // At once, then every two seconds.
  EXPECT_EQ(reader.Frame(), std::make_pair(1, std::string(kHeart)));
  // The second frame shows that the beat repeats and is not just a greeting. The 1 is the
  // WebSocket opcode of a text frame.
  EXPECT_EQ(reader.Frame(), std::make_pair(1, std::string(kHeart)));
}

// Each scene compiles in its own definition set: the book-export set for the desktop shell.
TEST(Catalogue, EachSceneListsItsOwnDefinitions) {
  struct Case {
    const char* scene;
    std::vector<int64_t> roots;
    // Distinct task ids, sub-tasks included, so it exceeds the number of roots: 23 against 11 for
    // docker.
    size_t tasks;
    int64_t maxDepth;
    // A sample of the tasks, not the full list; the count above covers the rest.
    std::map<int64_t, std::string> storeAs;
  } cases[] = {
      {"docker",
       {1, 11, 21, 31, 33, 41, 51, 52, 61, 71, 81},
       23,
       3,
       {{1, "无存储节点"}, {2, "存储到MySQL"}, {22, "存储到Excel"}, {42, "无存储节点"}}},
      {"electron", {41, 61, 71, 81}, 8, 2, {{41, "无存储节点"}, {82, "无存储节点"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    ServiceProcess service(ServiceOptions{{c.scene}});
    // A failed assertion leaves the whole test, so the scenes after it are not tried.
    ASSERT_TRUE(service.WaitReady()) << service.Stderr();
    auto a = HttpGet(service.port(), "/all_tasks");
    ASSERT_EQ(a.status, 200);
    auto v = ParseJson(a.body, false);
    ASSERT_TRUE(v.ok()) << a.body;
    std::vector<int64_t> roots;
    std::map<int64_t, std::string> storeAs;
    for (const Value& row : v.value["multi_row_tasks"]) {
      roots.push_back(row["depth_tasks"][0]["tasks"][0]["task_id"].get<int64_t>());
      // Every depth is walked, not just the first, because ids such as 2, 22 and 42 are not roots
      // and appear only as tasks within a row.
      for (const Value& cell : row["depth_tasks"]) {
        for (const Value& task : cell["tasks"]) {
          // Keyed by id, so a task listed in several places counts once.
          storeAs[task["task_id"].get<int64_t>()] = task["store_as"].get<std::string>();
        }
      }
    }
    // Comparing the vectors checks the order of the rows as well as their roots.
    EXPECT_EQ(roots, c.roots);
    EXPECT_EQ(storeAs.size(), c.tasks);
    EXPECT_EQ(v.value["max_depth"].get<int64_t>(), c.maxDepth);
    // This loop must stay after the size check: operator[] inserts an empty text for an id that is
    // not there, which fails the comparison but also makes the map grow.
    for (const auto& [id, text] : c.storeAs) EXPECT_EQ(storeAs[id], text) << id;
  }
}

}  // namespace
}  // namespace trawlmate

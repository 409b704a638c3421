// Whole runs of the built service, started over HTTP as a user would: the demo site is crawled
// with real headless browsers, rows land in the MariaDB fixture, and the workbooks and books the
// runs write are downloaded and opened by real readers (openpyxl, epubcheck).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "client/db.h"
#include "demo_site.h"
#include "fixture_service.h"
#include "spider_engine/task/engine_env.h"
#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

// The namespace-scope initializer registers the environment before RUN_ALL_TESTS begins, as
// googletest requires. googletest takes ownership of the pointer, so nothing here may delete it.
const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

// A synchronous run holds its request for the whole crawl; the test's own time limit is the
// real bound.
constexpr int kRunRequestLimitMs = 10 * 60 * 1000;
// Compared with answer bodies byte for byte, so a change of spacing alone in the service's JSON
// would fail the tests.
constexpr const char* kSubmitted = R"({"msg":"任务已提交"})";

// An unparsable body is recorded as a non-fatal failure and yields a default Value, so the caller
// carries on. When called from a polling loop, one bad answer therefore fails the test even if a
// later poll succeeds.
Value Json(const HttpAnswer& a) {
  auto v = ParseJson(a.body, false);
  EXPECT_TRUE(v.ok()) << a.status << " " << a.error << " " << a.body;
  return v.ok() ? v.value : Value();
}

// The cells of every sheet of a workbook as openpyxl reads it: sheet -> coordinate -> value.
Value WorkbookCells(const std::string& path) {
  std::string out;
  // With 2>&1 a Python traceback lands in `out` and so in the failure message. It also means that
  // anything the reader prints beside its JSON makes the parse below fail. The path stands in
  // single quotes and must not contain one itself.
  EXPECT_EQ(RunCommand(
                "/usr/bin/python3 '" + SourceDir() + "/tests/dal/read_xlsx.py' '" + path + "' 2>&1",
                &out),
            0)
      << out;
  auto v = ParseJson(out, false);
  // Unreadable output becomes an empty object, so SheetRows returns an empty map and its callers
  // see a row count mismatch.
  return v.ok() ? v.value["cells"] : Value::object();
}

// The rows of each sheet, header row included.
std::map<std::string, int> SheetRows(const std::string& path) {
  std::map<std::string, int> rows;
  // Held in a local so that the workbook outlives the loop that walks over it.
  const Value book = WorkbookCells(path);
  for (const auto& [sheet, cells] : book.items()) {
    int n = 0;
    // A row is counted by its cell in column A: A1 and A2 count, while B1 has another letter and
    // AA1 has no digit in second place. A row without an A cell is not counted.
    for (const auto& [coord, value] : cells.items()) n += coord[0] == 'A' && std::isdigit(coord[1]);
    rows[sheet] = n;
  }
  return rows;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before a
  // reader opens the path. Binary mode keeps the downloaded archive unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The service is started once and shared by the tests of this suite, which tell their runs apart
// by tag prefix. A test typically starts a run, waits for its finished record, takes the
// attachment name from there or rebuilds it from the tag, and then fetches that file with
// Download.
class Runs : public FixtureServiceTest {
 protected:
  // An operator's definition folder beside the compiled-in set.
  static void SetUpTestSuite() {
    StartService({{"TRAWLMATE_TASK_DIR", SourceDir() + "/tests/fixtures/task_dir"}});
  }
  // The name goes into the statement as it is, between backticks; callers pass fixed table names.
  static int64_t Count(const std::string& table) {
    return Rows("SELECT COUNT(*) FROM `" + table + "`", db_);
  }

  // The tag of the current run whose tag starts with `prefix`, once it is listed.
  static std::string AwaitCurrent(const std::string& prefix) {
    // Filled by the polling lambda at the first match and empty until then.
    std::string found;
    AwaitWhileServing(
        [&] {
          Value current = Json(HttpGet(port(), "/dash_current"));
          // An answer without a task list means "not yet" and leads to another poll.
          if (!current.contains("tasks") || !current["tasks"].is_array()) return false;
          for (const Value& t : current["tasks"]) {
            std::string tag = t["tag"].get<std::string>();
            // rfind with position 0 can match only at the start, which makes this a starts-with
            // test.
            if (tag.rfind(prefix, 0) == 0) {
              found = tag;
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(20));
    return found;
  }

  // GET /download of `name` into `dir`; the saved path.
  static std::string Download(const std::string& name, const TempDir& dir) {
    // Default attachment names such as TaskId:21_BizId:1_500.xlsx contain colons, hence the
    // escaping. The Content-Disposition check below expects the plain name back.
    HttpAnswer a = HttpGet(port(), "/download?file_name=" + QueryEscape(name));
    EXPECT_EQ(a.status, 200) << name << " " << a.body;
    EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    // Readers go by the extension.
    std::string path = dir.path() + "/download" + name.substr(name.rfind('.'));
    WriteFile(path, a.body);
    return path;
  }
};

TEST_F(Runs, SyncRunAnswersWhatMysqlHoldsAndRefusesADuplicateMeanwhile) {
  // Written by the thread and read only after join(), so it needs no lock. No ASSERT may stand
  // between the thread's start and join(): an early return would destroy a joinable thread and
  // terminate the test program.
  HttpAnswer first;
  // One worker keeps the run current long enough for the second request.
  std::thread run([&] {
    first = HttpRequest(port(), "GET", "/task?task_id=1&biz_id=1&pool_size=1", {}, "",
                        kRunRequestLimitMs);
  });
  // Waiting for the tag makes sure the first run is already current when the second request goes
  // out.
  const std::string tag = AwaitCurrent("t_id_1_1_");
  // In the run's own second the refusal would name the tag; once the clock moved on only the
  // prefix can refuse it.
  AfterSecond(StartSecond(tag));
  HttpAnswer second = HttpGet(port(), "/task?task_id=1&biz_id=1&pool_size=1");
  run.join();

  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "任务已存在，请不要重复提交，任务tagPrefix:[t_id_1_1]");
  ASSERT_EQ(first.status, 200) << first.error << first.body;
  Value resp = Json(first);
  const int films = demo_site::kFilmsPerPage;
  // Expected rows per table: one per film, and one per download link of each film. The lookups
  // below give 0 for a table not named here, so rows reported for it fail under its name.
  std::map<std::string, int64_t> want = {{"film_info", films},
                                         {"film_source", films * demo_site::kFilmDownloadsPerFilm}};
  std::map<std::string, int64_t> created;
  ASSERT_TRUE(resp["results"].is_array()) << first.body;
  for (const Value& r : resp["results"]) {
    const std::string table = r["table_name"].get<std::string>();
    created[table] = r["success_create_count"].get<int64_t>();
    EXPECT_EQ(r["count"], want[table]) << table;
    EXPECT_EQ(r["need_create_count"], want[table]) << table;
    EXPECT_EQ(r["need_update_count"], 0) << table;
    EXPECT_TRUE(r["failed_create_uniq_ids"].is_null()) << table;
  }
  EXPECT_EQ(created, want);
  // The response is checked against the database itself. n rows created and n rows present
  // together mean that the table held none before this run.
  for (const auto& [table, n] : want) EXPECT_EQ(Count(table), n) << table;
  EXPECT_TRUE(resp["task_errs"].is_null()) << first.body;
  // The measured time differs from run to run, so only the fixed text before it is compared.
  EXPECT_EQ(resp["cost_time"].get<std::string>().rfind("函数执行耗时:", 0), 0u) << first.body;
  // Waiting for the full tag, not the prefix, ties the finished record to the run that was seen as
  // current.
  EXPECT_EQ(AwaitFinished(tag)["tag"], tag);
}

TEST_F(Runs, SyncWorkbookRunSendsTheOutcomeAndSavesTheRunsWorkbook) {
  HttpAnswer a =
      HttpRequest(port(), "GET", "/task_excel?task_id=21&biz_id=1", {}, "", kRunRequestLimitMs);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"task_result_21_1.xlsx\"");
  TempDir dir;
  WriteFile(dir.path() + "/outcome.xlsx", a.body);
  // The outcome: one row per table with its counts, no task errors.
  Value outcome = WorkbookCells(dir.path() + "/outcome.xlsx")["save_results"];
  std::map<std::string, int64_t> counts;
  // Row 1 is the header. The loop ends at the first row without an A cell: with two tables it
  // reads rows 2 and 3 and stops at the missing A4.
  for (int row = 2; outcome.contains("A" + std::to_string(row)); ++row) {
    counts[outcome["A" + std::to_string(row)].get<std::string>()] =
        outcome["B" + std::to_string(row)].get<int64_t>();
  }
  const int films = demo_site::kFilmsPerPage;
  EXPECT_EQ(counts,
            (std::map<std::string, int64_t>{
                {"film_info", films}, {"film_source", films * demo_site::kFilmDownloadsPerFilm}}));
  EXPECT_EQ(SheetRows(dir.path() + "/outcome.xlsx")["task_errs"], 1) << "the header only";

  // The run's own store saved its rows under the default attachment name.
  Value record = AwaitFinished("t_id_21_1_");
  const std::string tag = record["tag"].get<std::string>();
  EXPECT_EQ(record["has_attach_file"], true);
  // The default name ends with whatever follows the last underscore of the tag: t_id_21_1_500
  // gives TaskId:21_BizId:1_500.xlsx. It differs between runs, so it is taken from the finished
  // record.
  const std::string name = "TaskId:21_BizId:1_" + tag.substr(tag.rfind('_') + 1) + ".xlsx";
  EXPECT_EQ(record["attach_full_name"], name);
  std::map<std::string, int> sheets = SheetRows(Download(name, dir));
  EXPECT_EQ(sheets["film_info"], 1 + films);
  EXPECT_EQ(sheets["film_source"], 1 + films * demo_site::kFilmDownloadsPerFilm);
}

TEST_F(Runs, DefinitionFromTheFolderIsListedAndRuns) {
  HttpAnswer catalogue = HttpGet(port(), "/all_tasks");
  EXPECT_NE(catalogue.body.find(R"("task_id":9034)"), std::string::npos) << catalogue.body;

  HttpAnswer a =
      HttpRequest(port(), "GET", "/task?task_id=9034&biz_id=2024025", {}, "", kRunRequestLimitMs);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  Value resp = Json(a);
  ASSERT_TRUE(resp["results"].is_array()) << a.body;
  // Checked with ASSERT because the lines below index the first result.
  ASSERT_EQ(resp["results"].size(), 1u) << a.body;
  EXPECT_EQ(resp["results"][0]["table_name"], "draw_brief");
  EXPECT_EQ(resp["results"][0]["count"], 1);
  EXPECT_TRUE(resp["task_errs"].is_null()) << a.body;

  Value record = AwaitFinished("t_id_9034_2024025_");
  const std::string tag = record["tag"].get<std::string>();
  TempDir dir;
  Value book = WorkbookCells(Download(
      "TaskId:9034_BizId:2024025_" + tag.substr(tag.rfind('_') + 1) + ".xlsx", dir))["draw_brief"];
  EXPECT_EQ(book["A1"], "pt");
  // JSON keeps the cell's type: the biz id must arrive as text, while C2 below must arrive as an
  // integer.
  EXPECT_EQ(book["A2"], "2024025");
  EXPECT_TRUE(book["C2"].is_number_integer()) << book.dump();
}

TEST_F(Runs, AsyncRunsWriteFilesThatDownloadAndOpen) {
  const demo_site::BookSite& site = demo_site::BookSites()[3];  // one chapter-list page
  // The book's URL serves twice: it is the biz id sent in the POST body and it is part of the tag
  // expected for that run.
  const std::string book =
      kDemo + "/" + site.prefix + "/book/" + std::to_string(site.book_id) + "/";
  const std::string title = demo_site::NovelBook(site.prefix, site.book_id).title;
  const int films = demo_site::kFilmsPerPage;
  // Each case names a request and what its run must leave behind. The second shows a slash in the
  // attachment name turned into an underscore, films/p2 giving films_p2.xlsx. The third sends the
  // book URL with spaces around it and a trailing comma, yet expects a tag holding the bare URL.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string tagPrefix;
    std::string file;  // the file the run writes; empty: the default attachment name
    std::map<std::string, int> sheets;  // workbook rows per sheet, header included
  } cases[] = {
      {"GET",
       "/async_task?task_id=34&biz_id=2024025",
       "",
       "t_id_34_2024025_",
       "",
       {{"lottery_draw", 2}}},
      {"GET",
       "/async_page_task?task_id=21&page_start=2&limit=1&attach_file_name=films/p2",
       "",
       "pt_id_21_2_1_",
       "films_p2.xlsx",
       {{"film_info", 1 + films}, {"film_source", 1 + films * demo_site::kFilmDownloadsPerFilm}}},
      {"POST",
       "/async_no_limt_page_task",
       R"({"task_id":81,"biz_ids":" )" + book + R"( ,","time_out":10})",
       "nlpt_id_81_bizId_" + book + "_",
       title + ".epub",
       {}},
  };
  // All runs are submitted before any is awaited, so they may overlap. The answer confirms the
  // submission only; results are checked in the second loop.
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    HttpAnswer a = HttpRequest(port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, kSubmitted) << c.target;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Value record = AwaitFinished(c.tagPrefix);
    const std::string tag = record["tag"].get<std::string>();
    std::string file = c.file;
    // Only the first case leaves the file name empty, so its ids are written out here. Another
    // such case would need its own.
    if (file.empty()) file = "TaskId:34_BizId:2024025_" + tag.substr(tag.rfind('_') + 1) + ".xlsx";
    EXPECT_EQ(record["has_attach_file"], true);
    EXPECT_EQ(record["attach_full_name"], file);
    TempDir dir;
    std::string path = Download(file, dir);
    // An empty sheet list marks the book case, which goes on to epubcheck; workbooks end here.
    if (!c.sheets.empty()) {
      std::map<std::string, int> sheets = SheetRows(path);
      // A missing sheet reads as 0 rows and fails the comparison under its name.
      for (const auto& [sheet, rows] : c.sheets) EXPECT_EQ(sheets[sheet], rows) << sheet;
      continue;
    }
    std::string out;
    EXPECT_EQ(RunCommand("java -jar /usr/share/java/epubcheck.jar '" + path + "' 2>&1", &out), 0)
        << out;
    // Every chapter is in the book.
    const std::string pages = EpubPagesText(path);
    // Stops here when no text could be read, instead of reporting each chapter as missing.
    ASSERT_FALSE(pages.empty());
    for (int chapter = 1; chapter <= site.chapters; ++chapter) {
      EXPECT_NE(pages.find(demo_site::ChapterTitle(chapter)), std::string::npos) << chapter;
    }
  }
}

// Two runs at once under one attachment name: each finished card names a workbook of its own,
// and each workbook holds that run's page.
TEST_F(Runs, RunsOfOneAttachmentNameKeepWorkbooksOfTheirOwn) {
  const int films = demo_site::kFilmsPerPage;
  // With limit=1 each run covers one page, so the two share none. Pages 1 and 3 also give tag
  // prefixes that differ from the pt_id_21_2_1_ run of the test above, which a wait by prefix
  // could otherwise pick up.
  const std::vector<int> firstPages = {1, 3};
  for (int page : firstPages) {
    HttpAnswer a = HttpGet(port(), "/async_page_task?task_id=21&page_start=" + std::to_string(page) +
                                       "&limit=1&attach_file_name=same");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kSubmitted);
  }
  // Sets, because either run may get the plain name. Equal names or equal contents collapse into
  // one element and fail the checks at the end.
  std::set<std::string> names, films_of;
  for (int page : firstPages) {
    Value record = AwaitFinished("pt_id_21_" + std::to_string(page) + "_1_");
    EXPECT_EQ(record["has_attach_file"], true);
    ASSERT_TRUE(record["attach_full_name"].is_string()) << record.dump();
    std::string name = record["attach_full_name"].get<std::string>();
    names.insert(name);
    TempDir dir;
    std::string path = Download(name, dir);
    EXPECT_EQ(SheetRows(path)["film_info"], 1 + films) << name;
    films_of.insert(WorkbookCells(path)["film_info"].dump());
  }
  EXPECT_EQ(names, (std::set<std::string>{"same.xlsx", "same-2.xlsx"}));
  EXPECT_EQ(films_of.size(), 2u) << "each workbook holds its own page";
}

TEST_F(Runs, ProgressStreamFollowsARunThatThenFinishes) {
  // Connected before the run is submitted, so the stream is already open when progress begins.
  WsClient ws(port());
  ASSERT_EQ(ws.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  // Opcode 1 is a WebSocket text frame; the first one must be the heartbeat.
  EXPECT_EQ(ws.Frame(), std::make_pair(1, std::string(R"({"heart":"heart"})")));

  HttpAnswer a = HttpGet(port(), "/async_task?task_id=32&biz_id=2024025");
  EXPECT_EQ(a.body, kSubmitted);
  const std::string prefix = "t_id_32_2024025_";
  std::string tag;
  // Reads until the first frame about this run, passing over heartbeats and frames of other runs.
  // A frame that is not text ends the test, so a closed stream cannot keep the loop going.
  while (tag.empty()) {
    auto [op, text] = ws.Frame();
    ASSERT_EQ(op, 1) << "the stream ended";
    Value m = ParseJson(text, false).value;
    if (m.contains("heart")) continue;
    ASSERT_TRUE(m.contains("tag")) << text;
    if (m["tag"].get<std::string>().rfind(prefix, 0) != 0) continue;
    tag = m["tag"].get<std::string>();
    EXPECT_TRUE(m.contains("current_progress_line_chart")) << text;
    EXPECT_TRUE(m.contains("current_task_count_bar_chart")) << text;
  }
  EXPECT_EQ(AwaitFinished(prefix)["tag"], tag);
  EXPECT_EQ(Count("lottery_draw"), 1);
}

}  // namespace
}  // namespace trawlmate::testing

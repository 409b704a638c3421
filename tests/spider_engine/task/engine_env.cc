/*
 * Prepares what an engine test needs and checks what a run leaves behind. TestEngine takes the
 * definitions loaded at that moment, so LoadDefinitions has to come first. EngineRun builds a task
 * pool on such an engine, and Finish waits for it, copies the recorded results and checks that
 * their totals agree. Run tags gather in one process-wide list, which TearDown compares with the
 * names of the live threads.
 */
#include "engine_env.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/browser_test_env.h"
#include "client/db.h"
#include "client/log.h"
#include "dal/specific_table/service.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/registry.h"
#include "support/loaded_definitions.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "task_conf/task_conf.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::testing {

void LoadDefinitions(const std::map<std::string, std::string>& extra) {
  global_var::BizScene = "docker";
  auto files = task_conf::GetAllTaskContent();
  ASSERT_FALSE(files.err) << files.err.message();
  // The prefix is part of the key: an extra named "a.json" is loaded as "test/a.json" and replaces
  // an entry already under that key.
  for (const auto& [name, text] : extra) files.value["test/" + name] = text;
  Error err = LoadDefinitionFiles(files.value);
  ASSERT_FALSE(err) << err.message();
}

spider_engine::task::Engine TestEngine(std::shared_ptr<spider_engine::task_result::Service> results,
                                       dal::specific_table::Service* mysql) {
  spider_engine::task::Engine engine;
  engine.Results = std::move(results);
  engine.Definitions = LoadedDefinitions();
  // The choice is made at each call, so GetService is not reached before the engine asks for a
  // store. A pointer passed in must outlive every such call.
  engine.Mysql = [mysql] { return mysql != nullptr ? mysql : dal::specific_table::GetService(); };
  return engine;
}

namespace {

const std::vector<std::string> kTables = {"film_info",    "film_source", "movie_info",
                                          "lottery_draw", "book_source", "book_chapter",
                                          "book_article"};

// The statements of the demo schema.
std::vector<std::string> SchemaStatements() {
  // A statement ends at a line whose last character is ';', so the three lines "CREATE TABLE a (",
  // "id INT" and ");" become one entry. A space or comment after the ';' would join the statement
  // to the next one, and text after the last ';' is dropped.
  std::vector<std::string> out;
  std::string stmt;
  std::istringstream lines(ReadFileText(SourceDir() + "/demo_site/schema.sql"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (!line.empty() && line.back() == ';') {
      out.push_back(stmt);
      stmt.clear();
    }
  }
  return out;
}

}  // namespace

std::string TestDsn() {
  const char* dsn = std::getenv("TRAWLMATE_TEST_DSN");
  return dsn ? dsn : "root:@tcp(127.0.0.1:33306)/trawlmate_test";
}

void ApplySchema(client::DB* db) {
  for (const auto& table : kTables)
    ASSERT_TRUE(db->Exec("DROP TABLE IF EXISTS `" + table + "`").ok());
  for (const auto& stmt : SchemaStatements()) {
    auto r = db->Exec(stmt);
    ASSERT_TRUE(r.ok()) << stmt << r.err.message();
  }
}

// A failed query is reported and also gives -1, as does a null cell: SUM over no rows yields -1,
// while COUNT(*) yields 0.
int64_t Rows(const std::string& sql, client::DB* db) {
  if (db == nullptr) db = client::GetDB().db;
  auto r = db->Query(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.err.message();
  if (!r.ok() || r.value.rows.empty() || !r.value.rows[0][0]) return -1;
  return std::stoll(*r.value.rows[0][0]);
}

namespace {
// Tags of the runs made by this test binary.
std::vector<std::string>& RunTags() {
  // Tags are never removed, so each TearDown also looks for threads of earlier tests' runs.
  static std::vector<std::string> tags;
  return tags;
}
}  // namespace

EngineRun::EngineRun(const std::string& tag, int size, std::string attach, int mergeRows,
                     dal::specific_table::Service* mysql,
                     const std::function<void(spider_engine::task::Engine&)>& parts)
    : results_(std::make_shared<RecordingResultService>()) {
  RunTags().push_back(tag);
  spider_engine::task::Engine engine = TestEngine(results_, mysql);
  // Runs after the defaults are set and before the pool is made, so what it changes wins.
  if (parts) parts(engine);
  pool_ = spider_engine::task::model::TaskPool::NewTaskPool(
      engine, utils::Context::Background(),
      {tag, size, tag, std::move(attach), "test run", mergeRows});
}

void WatchRunTag(const std::string& tag) { RunTags().push_back(tag); }

// "t_id_2_77_1700000000" gives 1700000000. Without an underscore, npos + 1 wraps to 0 and the
// whole tag is parsed; stoll throws if no number is found.
int64_t StartSecond(const std::string& tag) { return std::stoll(tag.substr(tag.rfind('_') + 1)); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::clock::Now().time_since_epoch())
      .count();
}

void AfterSecond(int64_t n) {
  while (NowSeconds() <= n) {
    // Sleeps just to the next full second: at 100.25 with n = 100 it waits 0.75 s. The loop covers
    // an early wake-up and an n further ahead.
    auto into = utils::clock::Now().time_since_epoch() % std::chrono::seconds(1);
    std::this_thread::sleep_for(std::chrono::seconds(1) - into);
  }
}

// Call it once per run: the pool is gone afterwards, so neither Finish nor pool() may be used
// again, while results() still works.
RecordingResultService::Snapshot EngineRun::Finish() {
  pool_->Wait();
  auto s = results_->Get();
  pool_->Recycle();
  pool_.reset();
  EXPECT_EQ(s.begun, s.finished);
  EXPECT_EQ(s.newTasks.size(), static_cast<size_t>(s.begun));
  EXPECT_EQ(s.finishTasks.size(), static_cast<size_t>(s.finished));
  EXPECT_EQ(s.costTimeDeltas, s.finished);
  // Starts and finishes are reported separately: 3 executions give begun 3, finished 3 and 6
  // deltas.
  EXPECT_EQ(s.taskCountDeltas, s.begun + s.finished);
  EXPECT_LE(s.errorTasks.size(), static_cast<size_t>(s.finished));
  if (!s.finishTasks.empty()) {
    double last = 0;
    for (const auto& f : s.finishTasks) {
      // Looks for the closing record by its count, not its position, so the order of arrival does
      // not matter. If none matches, last stays 0 and the check fails.
      if (f.FinishCount == s.finished) last = f.Progress;
    }
    EXPECT_EQ(last, 100);
  }
  return s;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFileText(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back(comm);
  }
  return out;
}

void EngineTest::SetUp() { utils::clock::SetTimeScaleForTest(kScale); }

void EngineTest::TearDown() {
  utils::clock::SetTimeScaleForTest(1.0);
  EXPECT_EQ(LiveBrowserProcesses(), 0);
  EXPECT_EQ(LeftoverProfiles(), 0);
  EXPECT_EQ(ZombieChildren(), 0);
  for (const std::string& name : ThreadNames()) {
    EXPECT_NE(name.rfind("datastore:", 0), 0u) << name;
    // Linux keeps 15 characters of a thread name, so "engine_run_long_tag" shows up as
    // "engine_run_long". Tags that share their first 15 characters cannot be told apart here.
    for (const std::string& tag : RunTags()) EXPECT_NE(name, tag.substr(0, 15));
  }
}

void EngineDbTest::SetUpTestSuite() {
  global_var::MsqlDsn = TestDsn();
  LoadDefinitions();
}

void EngineDbTest::SetUp() {
  client::DB* db = client::GetDB().db;
  // A fatal failure in SetUp makes GoogleTest skip the test body, but TearDown still runs.
  ASSERT_NE(db, nullptr);
  ApplySchema(db);
  EngineTest::SetUp();
}

}  // namespace trawlmate::testing

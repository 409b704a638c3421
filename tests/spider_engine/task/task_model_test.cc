// The engine's records and the parts of a run that need no browser: the delta records and their
// JSON, the de-duplication of rows, the grouped store and the accounting of tasks whose
// definition is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "global_var/settings.h"
#include "recording_result_service.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task/model/generate_sub_task_conf.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/model/task_pool.h"
#include "support/temp_dir.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::model {
namespace {

namespace cd = channel_delta;
using chrome_action::model::param::NewDataStoreParam;
using chrome_action::model::param::TableRowMap;
using testing::RecordingResultService;

// Names the row type inside the nested braces of a TableRowMap, so each list of pairs is read as
// one row.
ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

TEST(ChannelDelta, JsonOfTheExecutionRecords) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const std::string url = "http://h/detail/$biz_id.html";
  // The current id shows up as "page" for static and dynamic paging alone; a normal page leaves
  // the key out. Error records carry shorter page_type labels than new and finish records, so the
  // two sets of labels can't be merged without changing the JSON. A page type outside the three,
  // here 7, drops both page_type and page instead of failing.
  std::vector<Case> cases = {
      {"new normal", cd::GetJson(cd::NewNewTaskDelta(2, url, "1001", "1001", cd::kNormalPage, 3)),
       R"({"page_type":"详情页","task_id":2,"total":3,"url":"http://h/detail/1001.html"})"},
      {"new static",
       cd::GetJson(cd::NewNewTaskDelta(41, "$biz_id", "http://b/", "2", cd::kStaticPage, 1)),
       R"({"page":"2","page_type":"目录页-静态分页","task_id":41,"total":1,"url":"http://b/"})"},
      {"finish third",
       cd::GetJson(cd::NewFinishTaskDelta(2, url, "7", 4, "7", cd::kNormalPage, 100.0 / 3, 1)),
       R"({"cost_second":4,"finish_count":1,"page_type":"详情页","progress":33.333333333333336,"task_id":2,)"
       R"("url":"http://h/detail/7.html"})"},
      {"finish dynamic",
       cd::GetJson(cd::NewFinishTaskDelta(31, url, "ssq", 0, "3", cd::kDynamicPage, 100, 4)),
       R"({"cost_second":0,"finish_count":4,"page":"3","page_type":"目录页-动态分页","progress":100,"task_id":31,)"
       R"("url":"http://h/detail/ssq.html"})"},
      {"error dynamic",
       cd::GetJson(cd::NewErrorTaskDelta(31, url, "ssq", "2", cd::kDynamicPage, "x<y")),
       R"({"error_msg":"x\u003cy","page":"2","page_type":"动态分页","task_id":31,"url":"http://h/detail/ssq.html"})"},
      {"error normal", cd::GetJson(cd::NewErrorTaskDelta(3, url, "9", "9", cd::kNormalPage, "e")),
       R"({"error_msg":"e","page_type":"普通页面","task_id":3,"url":"http://h/detail/9.html"})"},
      {"error static", cd::GetJson(cd::NewErrorTaskDelta(3, url, "9", "1", cd::kStaticPage, "e")),
       R"({"error_msg":"e","page":"1","page_type":"静态分页","task_id":3,"url":"http://h/detail/9.html"})"},
      {"unknown type", cd::GetJson(cd::NewNewTaskDelta(5, "u", "b", "c", 7, 1)),
       R"({"task_id":5,"total":1,"url":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

// The address shows that the record was reused, and the empty ErrorMsg shows that it was cleared
// on the way. Without the clearing, the text "e" would turn up in the next error reported.
TEST(ChannelDelta, RecordsGoBackToTheirPoolsEmpty) {
  auto d = cd::NewErrorTaskDelta(3, "u", "b", "c", cd::kNormalPage, "e");
  cd::ErrorTaskDelta* raw = d.get();
  // GetJson takes ownership and the record goes back to its pool here, so from now on raw serves
  // for comparing addresses and must not be read through.
  cd::GetJson(std::move(d));
  auto again = utils::pool::Take<cd::ErrorTaskDelta>();
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->ErrorMsg.empty());
  EXPECT_EQ(cd::TaskTag(2, "1001", 2), "taskId:2, bizId:1001, depth:2");
}

TEST(DataStoreParam, DeqTableRowKeepsTheFirstUniqueValuePerDefinition) {
  // The caller owns this set and passes it to each call, which is how a value stored by one entry
  // is recognised in a later one.
  std::map<std::string, std::set<std::string>> seen;
  TableRowMap rows{{"t",
                    {Row({{"id", 1}, {"v", "a"}}), Row({{"v", "no id"}}),
                     Row({{"id", 1}, {"v", "dup"}}), Row({{"id", "x"}})}},
                   {"free", {Row({{"v", 1}}), Row({{"v", 1}})}}};
  // Of the four rows of "t" two stay: id 1 is new, the row without an id is dropped, the second id
  // 1 is already seen, and "x" is new. Numbers and strings both enter the set as text behind the
  // definition's id, as in "5:1".
  auto first = NewDataStoreParam(5, "b", 1, rows, {{"t", "id"}}, {1});
  first->DeqTableRow(seen);
  ASSERT_EQ(first->TableRow["t"].size(), 2u);
  EXPECT_EQ(first->TableRow["t"][0].at("v"), "a");
  EXPECT_EQ(first->TableRow["free"].size(), 2u);  // no unique field: every row stays
  EXPECT_EQ(seen["t"], (std::set<std::string>{"5:1", "5:x"}));

  // Same definition, different business id: "5:1" is already in the set, so the only row goes.
  auto again = NewDataStoreParam(5, "c", 1, {{"t", {Row({{"id", 1}})}}}, {{"t", "id"}}, {2});
  again->DeqTableRow(seen);
  ASSERT_EQ(again->TableRow.count("t"), 1u);  // the table stays, with no rows
  EXPECT_TRUE(again->TableRow["t"].empty());

  // Here the key is "6:1", which the set does not hold yet.
  auto other = NewDataStoreParam(6, "c", 1, {{"t", {Row({{"id", 1}})}}}, {{"t", "id"}}, {3});
  other->DeqTableRow(seen);
  EXPECT_EQ(other->TableRow["t"].size(), 1u);  // another definition stores the same value too
}

// A registry of test definitions: 7 stores into a workbook; 8 has no store; 9 is of no kind
// the engine runs.
class EngineWithoutBrowser : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with a new registry and a recorder whose counts
  // are zero.
  void SetUp() override {
    global_var::StoreExcelDir = dir_.path();
    const std::string store7 = R"({"task_id":7,"task_type":0,"url":"http://127.0.0.1:1/$biz_id",
      "user_actions":[{"exact":"field","field_name":"id","sel_key":"1","table_name":"t"}],
      "data_store_conf":{"type":"store_as_excel_table","tables":[
        {"table_name":"t","uniq_field":"id","create_fields":["id","v"]}]}})";
    const std::string plain8 = R"({"task_id":8,"task_type":0,"url":"http://127.0.0.1:1/$biz_id",
      "user_actions":[{"exact":"field","field_name":"id","sel_key":"1","table_name":"t"}]})";
    const std::string odd9 = R"({"task_id":9,"task_type":5,"url":"http://127.0.0.1:1/$biz_id",
      "user_actions":[{"exact":"field","field_name":"id","sel_key":"1","table_name":"t"}]})";
    // Loading accepts the odd task_type of 9 without an error; the kind matters only later, when a
    // child of that definition is to be started.
    auto definitions =
        chrome_action::NewRegistryFrom({{"7.json", store7}, {"8.json", plain8}, {"9.json", odd9}});
    ASSERT_FALSE(definitions.err) << definitions.err.message();
    engine_.Definitions = std::move(definitions.value);
    // Given no real service, the recorder wraps one of its own. The engine and the test share it:
    // the pool reports through engine_.Results, and the test reads the same object through
    // results_.
    results_ = std::make_shared<RecordingResultService>();
    engine_.Results = results_;
  }
  // The tag also names the workbook of the run. The 2 is the number of workers, and the progress
  // bound in RangePagesAreQueuedAsTheRunMakesRoom depends on it.
  std::unique_ptr<TaskPool> NewPool(const std::string& tag, int mergeRows = kDefaultMergeRows) {
    return TaskPool::NewTaskPool(engine_, utils::Context::Background(),
                                 {tag, 2, "title", tag, "describe", mergeRows});
  }
  spider_engine::task::Engine engine_;
  testing::TempDir dir_;
  std::shared_ptr<RecordingResultService> results_;
};

TEST_F(EngineWithoutBrowser, GroupsOfThirtyThenTheRestAtTheEnd) {
  auto pool = NewPool("group_run");
  // The ids run from 0 to 29 and then start over, so entry 31 (i = 30) carries id 0 again. Its row
  // is a duplicate of one stored with the first group, which shows that seen values outlive a
  // group.
  for (int i = 0; i < 31; ++i) {
    pool->HandOverRows(NewDataStoreParam(7, std::to_string(i), 2,
                                        {{"t", {Row({{"id", i % 30}, {"v", i}})}}}, {{"t", "id"}},
                                        {1, i + 1}));
  }
  // The 30th entry stores the group on the store worker, before the run ends.
  ASSERT_TRUE(results_->WaitFor([](const auto& s) { return s.storeResultDeltas == 30; }));
  // Wait stores the incomplete group too, so the totals are final only after it returns; a
  // snapshot taken earlier could miss the 31st entry.
  pool->Wait();
  auto s = results_->Get();
  EXPECT_EQ(s.storeResultDeltas, 31);  // the 31st entry, stored by Wait, with no rows left
  // 31 entries minus the repeated id 0 leave 30 rows. The snapshot is a copy, so indexing its maps
  // adds nothing to the recorder.
  EXPECT_EQ(s.tables["t"].Count, 30);
  EXPECT_TRUE(s.taskErrs.empty());
  EXPECT_EQ(s.attachments["group_run"], dir_.path() + "/group_run.xlsx");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/group_run.xlsx"));
  pool->Recycle();
}

// Entries of one definition fail as a group: "a" and "b" each get an error record, and both
// records name the joined ids "a,b". Definition 99 forms a group of its own, with a different
// message and the depth of its entry.
TEST_F(EngineWithoutBrowser, EntriesWithoutAStoreBecomeTaskErrorsWithTheirBizIds) {
  auto pool = NewPool("no_store_run");
  pool->HandOverRows(NewDataStoreParam(8, "a", 2, {{"t", {Row({{"id", 1}})}}}, {{"t", "id"}}, {1}));
  pool->HandOverRows(NewDataStoreParam(8, "b", 2, {{"t", {Row({{"id", 2}})}}}, {{"t", "id"}}, {2}));
  pool->HandOverRows(NewDataStoreParam(99, "c", 3, {{"t", {Row({{"id", 3}})}}}, {{"t", "id"}}, {3}));
  pool->HandOverRows(NewDataStoreParam(7, "d", 2, {}, {{"t", "id"}}, {4}));  // no table: skipped
  // A null entry is ignored, like the one without tables: neither adds to the three errors
  // expected below.
  pool->HandOverRows(nullptr);
  pool->Wait();
  auto s = results_->Get();
  ASSERT_EQ(s.taskErrs.size(), 3u);
  EXPECT_EQ(s.taskErrs[0].BizId, "a,b");
  EXPECT_EQ(s.taskErrs[0].ErrMsg, "[DataStore] dataStoreHandler is nil");
  EXPECT_EQ(s.taskErrs[1].BizId, "a,b");
  EXPECT_EQ(s.taskErrs[2].ErrMsg, "chromeActionService not exist, taskId:[99]");
  EXPECT_EQ(s.taskErrs[2].Depth, 3);
  EXPECT_EQ(s.storeResultDeltas, 2);  // the two failed stores; the missing definition reports none
  // Indexing a map with an absent tag yields an empty string, so this holds when no workbook was
  // attached to the run.
  EXPECT_EQ(s.attachments["no_store_run"], "");
  pool->Recycle();
}

TEST_F(EngineWithoutBrowser, MissingDefinitionIsAFailedAndFinishedTask) {
  auto pool = NewPool("missing_run");
  // NewTask still returns a record for an unknown definition, with an empty URL. Making it counts
  // nothing: begun is 1 below, from the submitted task alone.
  EXPECT_EQ(pool->NewTask(99, "x", 1, 1, {})->OriginUrl, "");
  pool->SubmitNormalTask(99, "x");
  pool->Wait();
  auto s = results_->Get();
  EXPECT_EQ(s.registered, (std::vector<std::string>{"missing_run"}));
  EXPECT_EQ(s.begun, 1);
  // A task that can't run must still be counted as finished, or the run's progress would never
  // reach 100. Here one finished of one begun gives exactly that.
  EXPECT_EQ(s.finished, 1);
  ASSERT_EQ(s.finishTasks.size(), 1u);
  EXPECT_EQ(s.finishTasks[0].Progress, 100);
  ASSERT_EQ(s.errorTasks.size(), 1u);
  EXPECT_EQ(s.errorTasks[0].ErrorMsg, "chromeActionService not exist, taskId:[99]");
  ASSERT_EQ(s.taskErrs.size(), 1u);
  EXPECT_EQ(s.costTimeDeltas, 1);
  EXPECT_EQ(s.taskCountDeltas, 2);
  pool->Recycle();
}

// Unlike SubmitNormalTask, which counts a missing definition as begun and finished, the page
// submitters leave both counts at zero.
TEST_F(EngineWithoutBrowser, PageRunsOfMissingDefinitionsSubmitNothing) {
  auto pool = NewPool("missing_pages");
  // The second argument is the first page and the third the number of pages, so this asks for
  // pages 1 to 3.
  pool->SubmitPageTask(99, 1, 3, 0);
  pool->SubmitNoLimitPageTask(99, "x", 0, 1);
  pool->SubmitNoLimitPageTask(8, "x", 0, 1);  // no paging: nothing to walk
  pool->SubmitPageTask(8, 3, 0, 0);           // a range of no pages
  pool->Wait();
  auto s = results_->Get();
  EXPECT_EQ(s.begun, 0);
  EXPECT_EQ(s.finished, 0);
  pool->Recycle();
}

TEST_F(EngineWithoutBrowser, RangePagesAreQueuedAsTheRunMakesRoom) {
  // No browser can start: every page fails after its (scaled) retries, which is all this needs.
  const std::string savedChrome = global_var::ChromePath();
  // The browser path and the time scale are process-wide, so both are saved here and put back at
  // the end for the tests that follow. They are changed before the pool exists, so its workers
  // meet the new values from the start.
  const double savedScale = utils::clock::TimeScale();
  global_var::SetChromePath("/nonexistent/headless-shell");
  utils::clock::SetTimeScaleForTest(0.001);
  auto pool = NewPool("lazy_pages");  // two workers
  // Six pages from 2147483641 end at 2147483646. One past the last is 2147483647, the largest
  // int32, so even an exclusive end still fits.
  pool->SubmitPageTask(8, 2147483641, 6, 0);  // the last pages an int32 can number
  pool->Wait();
  auto s = results_->Get();
  EXPECT_EQ(s.begun, 6);
  EXPECT_EQ(s.finished, 6);
  std::set<std::string> pages;
  for (const auto& n : s.newTasks) pages.insert(n.BizId);
  // Six distinct ids among six begun executions mean that no page was queued twice and none was
  // skipped.
  EXPECT_EQ(pages.size(), 6u);
  EXPECT_EQ(pages.count("2147483641"), 1u);
  EXPECT_EQ(pages.count("2147483646"), 1u);
  // At most a worker's worth of pages waits or runs: when the k-th execution finishes, no more
  // than k + 1 have begun, so its progress (k over those begun) is at least k / (k + 1).
  ASSERT_EQ(s.finishTasks.size(), 6u);
  // For k = 1 the bound is 50 and for k = 3 it is 75. Had all six pages been queued at once, the
  // first finish would report about 16.7 and fail. The small tolerance absorbs floating-point
  // rounding.
  for (const auto& f : s.finishTasks) {
    const double k = f.FinishCount;
    EXPECT_GE(f.Progress, 100 * k / (k + 1) - 1e-6) << f.BizId << " finished " << k;
  }
  pool->Recycle();
  global_var::SetChromePath(savedChrome);
  utils::clock::SetTimeScaleForTest(savedScale);
}

TEST_F(EngineWithoutBrowser, ChildrenOfMissingOrUnusableKindsAreNotStarted) {
  auto pool = NewPool("children_run");
  using chrome_action::model::result::SubTaskResult;
  // The unusable kind sits between two missing definitions, so the errors must be those of "m" and
  // "n": child "k" leaves no error record, and it does not keep "n" from being handled.
  std::vector<SubTaskResult> subs = {{99, "m", true, 2}, {9, "k", true, 2}, {99, "n", true, 2}};
  SubmitGenerateSubTask(NewGenerateSubTaskConf(subs, {1}, nullptr, nullptr, nullptr, 0), *pool);
  pool->Wait();
  auto s = results_->Get();
  ASSERT_EQ(s.taskErrs.size(), 2u);
  EXPECT_EQ(s.taskErrs[1].BizId, "n");
  EXPECT_EQ(s.taskErrs[1].Depth, 2);
  EXPECT_EQ(s.begun, 0);
  pool->Recycle();
}

TEST_F(EngineWithoutBrowser, IndexPathsOfABatchNeverRepeat) {
  auto pool = NewPool("index_paths");
  // The new path is the parent's path with one number appended, and an empty parent path gives a
  // path of length one. Definition 1 is not in the registry, which NewTask tolerates; nothing is
  // submitted, so there is no run to wait for.
  auto a = pool->NewTask(1, "b", 2, 1, {1, 4});
  EXPECT_EQ(a->IndexArr, (std::vector<int>{1, 4, 1}));
  auto root = pool->NewTask(1, "b", 1, 1, {});
  EXPECT_EQ(root->IndexArr, (std::vector<int>{1}));
}

}  // namespace
}  // namespace trawlmate::spider_engine::task::model

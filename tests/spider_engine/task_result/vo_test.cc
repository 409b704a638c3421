// The dashboard's view models: the JSON of charts, log records, run views and finished-run
// records, the conversion of a view into a record, and the log windows of the change objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "global_var/settings.h"
#include "spider_engine/task_result/model/vo/chart_line.h"
#include "spider_engine/task_result/model/vo/log_record.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::vo {
namespace {

using utils::errors::SpiderError;

// 2024-05-15 19:07:59 in Asia/Shanghai.
const utils::clock::WallTime kStart{std::chrono::seconds(1715771279)};

// For the tests that create a run view; the tests on bare charts and records need no settings and
// use plain TEST. No setting is changed here, so nothing has to be put back afterwards.
class VoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(global_var::Init().ok()); }
};

// Pins the exact digits of progress values. Written as double precision, 0.1f would come out as
// 0.10000000149011612.
TEST(ChartLine, ProgressValuesWriteInTheirSinglePrecisionShortestForm) {
  struct Case {
    float value;
    std::string want;
  };
  // Calculated in single-precision steps and not typed in as a literal, because the rounding of
  // 1/3 is carried into the product and decides the last digit.
  float third = 1.0f / 3.0f * 100.0f;  // the progress of 1 finished out of 3 submitted
  std::vector<Case> cases = {
      {third, "33.333336"}, {2.0f / 3.0f * 100.0f, "66.66667"},
      {0.0f, "0"},          {100.0f, "100"},
      {12.5f, "12.5"},      {0.1f, "0.1"},
  };
  for (const auto& c : cases) {
    auto chart = std::make_shared<ChartLine<float>>();
    chart->Labels = {"19:07:59"};
    // The fields are given as name, type and data, but the JSON lists its keys in alphabetical
    // order, so "data" comes first in the expected text.
    chart->Series.push_back({"run", kChartTypeLine, {c.value}});
    // Compares raw text, not parsed documents: parsing would hide the difference between two
    // spellings of a number, which is what this test is about.
    EXPECT_EQ(MarshalJson(ToValue(chart)), R"({"labels":["19:07:59"],"series":[{"data":[)" +
                                               c.want + R"(],"name":"run","type":"line"}]})")
        << c.want;
    // Read back, the text is the same single-precision number.
    EXPECT_EQ(static_cast<float>(std::stod(c.want)), c.value) << c.want;
  }
}

// Covers both integer widths, and the difference between a chart that exists but is empty and one
// that is absent.
TEST(ChartLine, CountChartsWriteIntegersAndAbsentChartsNull) {
  struct Case {
    std::string name;
    Value got;
    std::string want;
  };
  auto counts = std::make_shared<ChartLine<int32_t>>();
  counts->Labels = {"taskId_7:b", "taskId_7:a"};
  counts->Series.push_back({"title", kChartTypeBar, {0, 3}});
  auto stores = std::make_shared<ChartLine<int64_t>>();
  stores->Labels = {"总条数"};
  // 5000000000 is above the 32-bit maximum of 2147483647, so a conversion through a 32-bit integer
  // anywhere on the way would change the value.
  stores->Series.push_back({"book", kChartTypeBar, {5000000000}});
  // A chart that was created without data writes an object with two empty arrays, while a null
  // pointer writes null. This holds for all three pointer types.
  std::vector<Case> cases = {
      {"32-bit", ToValue(counts),
       R"({"labels":["taskId_7:b","taskId_7:a"],)"
       R"("series":[{"data":[0,3],"name":"title","type":"bar"}]})"},
      {"64-bit", ToValue(stores),
       R"({"labels":["总条数"],"series":[{"data":[5000000000],"name":"book","type":"bar"}]})"},
      {"created, nothing drawn yet", ToValue(std::make_shared<ChartLine<int32_t>>()),
       R"({"labels":[],"series":[]})"},
      {"absent progress chart", ToValue(ProgressChartPtr()), "null"},
      {"absent count chart", ToValue(CountChartPtr()), "null"},
      {"absent store chart", ToValue(StoreChartPtr()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJson(c.got), c.want) << c.name;
}

TEST(LogRecord, JsonObjectsAndTheirTexts) {
  struct Case {
    std::string name;
    Value got;
    std::string want;
  };
  std::vector<Case> cases = {
      {"failed ids, each followed by a comma",
       ToValue(NewFailedStoreId("book", {"a1", "a2"}, {"b1"})),
       R"({"failed_create_ids":"a1, a2, ","failed_update_ids":"b1, ","table_name":"book"})"},
      {"no failed ids", ToValue(NewFailedStoreId("book", {}, {})),
       R"({"failed_create_ids":"","failed_update_ids":"","table_name":"book"})"},
      {"the database's reasons",
       ToValue(NewFailedStoreId("book", {"a1"}, {}, {"Error 1054: Unknown column 'x'", "Error 1146"})),
       R"({"errors":"Error 1054: Unknown column 'x'; Error 1146","failed_create_ids":"a1, ","failed_update_ids":"","table_name":"book"})"},
      {"missing fields of a table", ToValue(NewTableFieldNotExistLog("book", {"名称", "作者"})),
       R"({"fields":"名称, 作者","table":"表:book, 不存在字段:"})"},
      {"missing-field log",
       ToValue(FieldNotExistLog{"taskId:7, bizId:x, depth:1",
                                {NewTableFieldNotExistLog("book", {"名称"})}}),
       R"({"table_fields":[{"fields":"名称","table":"表:book, 不存在字段:"}],)"
       R"("task_tag":"taskId:7, bizId:x, depth:1"})"},
      {"missing-field log without a table entry", ToValue(FieldNotExistLog{"t", {}}),
       R"({"table_fields":null,"task_tag":"t"})"},
      {"value-check log",
       ToValue(ValueCheckLog{"t", {NewCheckerField("key_word_check", {"f1", "f2"})}}),
       R"({"checker_results":[{"checker":"key_word_check","fields":"f1, f2"}],"task_tag":"t"})"},
      {"value-check log without hits", ToValue(ValueCheckLog{"t", {}}),
       R"({"checker_results":null,"task_tag":"t"})"},
      {"optimizer-error log",
       ToValue(OptimizeErrLog{"t", {NewOptimizeErrField("regex", "价格", "no match")}}),
       R"({"tag_fields":[{"msg":"no match","tag_field":"加工器[regex]_字段[价格]"}],"task_tag":"t"})"},
      {"task error", ToValue(SpiderError{12, 2, "b<1>", "boom"}),
       R"({"biz_id":"b\u003c1\u003e","depth":2,"err_msg":"boom","task_id":12})"},
  };
  // The text must match exactly, so a stray key such as an empty "errors" would fail here too.
  for (const auto& c : cases) EXPECT_EQ(MarshalJson(c.got), c.want) << c.name;
}

// Pins the state every run starts from. The later tests build on it, for example on "running" as
// the first state.
TEST_F(VoTest, NewViewHasItsGivenValuesAndNothingElse) {
  SingleTaskVOPtr vo = NewSingleTaskVO("7_1001_1715771279", "图书", "描述", kStart);
  EXPECT_EQ(vo->StartTime, kStart);
  // The count maps, the store result and the attachment have no key in the view's JSON, so the
  // text comparison below would not notice leftovers in them.
  EXPECT_TRUE(vo->NavigateErrCountMap.empty());
  EXPECT_TRUE(vo->ValueCheckCountMap.empty());
  EXPECT_TRUE(vo->FieldNotExistCountMap.empty());
  EXPECT_TRUE(vo->OptimizeCountMap.empty());
  EXPECT_FALSE(vo->DataStoreResult);
  EXPECT_FALSE(vo->HasAttachFile);
  EXPECT_FALSE(vo->AttachFullName);
  // The log lists are empty but written as null, and so are the charts nobody has drawn yet. The
  // cost is an empty string until something sets it.
  EXPECT_EQ(MarshalJson(ToValue(*vo)),
            R"({"cost_time":"","describe":"描述","err_count":0,"err_logs":null,)"
            R"("err_task_count":0,"failed_store_count":0,"failed_store_id_logs":null,)"
            R"("field_not_exist_bar_chart":null,"field_not_exist_count":0,)"
            R"("field_not_exist_logs":null,"finish_task_count":0,"navigate_err_bar_chart":null,)"
            R"("navigate_err_count":0,"navigate_err_logs":null,"optimize_err_bar_chart":null,)"
            R"("optimize_err_count":0,"optimize_err_logs":null,)"
            R"("start_time_str":"2024-05-15 19:07:59","state":"running",)"
            R"("stopped_task_count":0,"table_result_bar_chart":null,)"
            R"("tag":"7_1001_1715771279","task_count":0,"title":"图书",)"
            R"("value_check_bar_chart":null,"value_check_count":0,"value_check_logs":null})");
}

// Converts views in different states and compares each record with the JSON of the view it came
// from.
TEST_F(VoTest, FinishedRecordCarriesTheViewAndTheAttachmentName) {
  struct Case {
    std::string name;
    bool hasFile;
    std::optional<std::string> attach;
    std::string wantName;
    // The defaults fit the common case, so rows that do not care about the state can leave out the
    // last two values.
    std::string state = "running";  // the view's
    std::string wantState = "finished";
  };
  // The attachment name is what follows the last slash, or the whole text if there is none. For
  // the state, "stopping" becomes "stopped", while "running" and "paused" both become "finished".
  std::vector<Case> cases = {
      {"no file", false, std::nullopt, ""},
      {"path with folders", true, "store/excel/图书_1715771279.xlsx", "图书_1715771279.xlsx"},
      {"bare name", true, "book.txt", "book.txt"},
      {"stopped", true, "book.txt", "book.txt", "stopping", "stopped"},
      {"ended while paused", false, std::nullopt, "", "paused", "finished"},
  };
  for (const auto& c : cases) {
    SingleTaskVOPtr vo = NewSingleTaskVO("tag", "图书", "描述", kStart);
    // Counts, a log entry and a chart get values other than their defaults, so a field that the
    // conversion forgot would show up in the comparison at the end.
    vo->TaskCount = 3;
    vo->FinishTaskCount = 2;
    vo->CostTime = "2m5.0345s";
    vo->ErrLogs.push_back({1, 0, "b", "boom"});
    vo->ErrCount = 1;
    vo->ErrorTaskCount = 1;
    vo->NavigateErrBarChart = std::make_shared<ChartLine<int32_t>>();
    vo->NavigateErrBarChart->Labels = {"错误码数量"};
    vo->NavigateErrBarChart->Series.push_back({"404", kChartTypeBar, {1}});
    vo->HasAttachFile = c.hasFile;
    vo->AttachFullName = c.attach;
    vo->State = c.state;
    vo->StoppedTaskCount = 4;

    FinishTaskResult r = ConvertToFinishTaskResult(*vo);
    // The JSON holds the start time as text, so the time value itself needs its own check.
    EXPECT_EQ(r.StartTime, kStart) << c.name;
    EXPECT_EQ(r.HasAttachFile, c.hasFile) << c.name;
    // The name must be set even when the run has no file; it is then an empty string. The check is
    // fatal because the next line dereferences it.
    ASSERT_TRUE(r.AttachFullName) << c.name;
    EXPECT_EQ(*r.AttachFullName, c.wantName) << c.name;

    // The record writes what the view writes with its final state, plus its attachment keys.
    Value want = ToValue(*vo);
    want["state"] = c.wantState;
    want["has_attach_file"] = c.hasFile;
    want["attach_full_name"] = c.wantName;
    EXPECT_EQ(MarshalJson(ToValue(r)), MarshalJson(want)) << c.name;
  }
}

// A record that did not come from the conversion may have no name at all. That writes null, which
// stays distinct from the empty string of a converted run without a file.
TEST(FinishTaskResult, AttachmentNameReadBackWithoutAValueWritesNull) {
  FinishTaskResult r;
  EXPECT_EQ(ToValue(r)["attach_full_name"], Value(nullptr));
  EXPECT_EQ(ToValue(r)["has_attach_file"], Value(false));
}

// One kind of change object whose log list is windowed: how to add the i-th entry to a view,
// the keys of the window and its offset, and how to read an entry's index back from the window.
struct WindowedKind {
  std::string name;
  // The function under test: it turns a view into the change object for this kind.
  std::function<ValueMap(const SingleTaskVO&)> change;
  // Appends straight to the log list and leaves the counters alone, so the window is tested on the
  // length of the list by itself.
  std::function<void(SingleTaskVO&, int)> add;
  std::string listKey;
  std::string offsetKey;
  // Reads back the text that `add` stored for an entry, which lets one loop compare windows whose
  // entries have different shapes.
  std::function<std::string(const Value&)> entryId;
  std::vector<std::string> keys;  // every key of the change object
};

// One row for each change object that carries a log window. Each row puts the entry's id in a
// field that reaches the JSON, so that the entry can be recognised there.
std::vector<WindowedKind> WindowedKinds() {
  // Gives "e0", "e1" and so on. The rows capture it by value because they are called after this
  // function has returned, when a reference to it would dangle.
  auto id = [](int i) { return "e" + std::to_string(i); };
  return {
      {"store",
       GetDataStoreChangeResult,
       [id](SingleTaskVO& vo, int i) {
         // The id takes the place of the table name, and the two failed-id texts stay empty.
         vo.FailedStoreIdLogs.push_back({id(i), "", ""});
       },
       "failed_store_id_logs",
       "failed_store_offset",
       [](const Value& v) { return v["table_name"].get<std::string>(); },
       {"tag", "table_result_bar_chart", "failed_store_count", "failed_store_id_logs",
        "failed_store_offset"}},
      {"task error",
       GetTaskErrChangeResult,
       [id](SingleTaskVO& vo, int i) {
         // The id goes into the business id, which `entryId` reads back as "biz_id"; the number i
         // is the task id.
         vo.ErrLogs.push_back({i, 0, id(i), "boom"});
       },
       "err_logs",
       "err_offset",
       [](const Value& v) { return v["biz_id"].get<std::string>(); },
       {"tag", "err_task_count", "err_count", "err_logs", "err_offset"}},
      {"navigation error",
       GetNavigateErrChangeResult,
       [id](SingleTaskVO& vo, int i) { vo.NavigateErrLogs.push_back(id(i)); },
       "navigate_err_logs",
       "navigate_err_offset",
       [](const Value& v) { return v.get<std::string>(); },
       {"tag", "navigate_err_bar_chart", "err_task_count", "navigate_err_count",
        "navigate_err_logs", "navigate_err_offset"}},
      {"missing field",
       GetFieldNotExistChangeResult,
       [id](SingleTaskVO& vo, int i) {
         // The id stands in for the task text. The nested list stays empty, as it plays no part in
         // the window.
         vo.FieldNotExistLogs.push_back({id(i), {}});
       },
       "field_not_exist_logs",
       "field_not_exist_offset",
       [](const Value& v) { return v["task_tag"].get<std::string>(); },
       {"tag", "field_not_exist_bar_chart", "field_not_exist_count", "field_not_exist_logs",
        "field_not_exist_offset"}},
      {"value check",
       GetValueCheckChangeResult,
       [id](SingleTaskVO& vo, int i) {
         vo.ValueCheckLogs.push_back({id(i), {}});
       },
       "value_check_logs",
       "value_check_offset",
       [](const Value& v) { return v["task_tag"].get<std::string>(); },
       {"tag", "value_check_bar_chart", "value_check_count", "value_check_logs",
        "value_check_offset"}},
      {"optimizer error",
       GetOptimizeErrResult,
       [id](SingleTaskVO& vo, int i) {
         vo.OptimizeErrLogs.push_back({id(i), {}});
       },
       "optimize_err_logs",
       "optimize_err_offset",
       [](const Value& v) { return v["task_tag"].get<std::string>(); },
       {"tag", "optimize_err_bar_chart", "optimize_err_count", "optimize_err_logs",
        "optimize_err_offset"}},
  };
}

// Runs every kind through the same list lengths, checking the offset and exactly which entries are
// in the window.
TEST_F(VoTest, ChangeObjectsHoldTheLastTenLogEntriesAndTheirOffset) {
  struct Case {
    int entries;
    int wantOffset;
  };
  // The offset is the number of entries left out in front, the length minus 10 but at least 0. Ten
  // entries still fit whole, eleven drop one, and 25 drop 15.
  std::vector<Case> cases = {{1, 0}, {4, 0}, {10, 0}, {11, 1}, {25, 15}};
  for (const auto& kind : WindowedKinds()) {
    for (const auto& c : cases) {
      SingleTaskVOPtr vo = NewSingleTaskVO("tag", "t", "d", kStart);
      for (int i = 0; i < c.entries; ++i) kind.add(*vo, i);
      ValueMap change = kind.change(*vo);
      std::string at = kind.name + " with " + std::to_string(c.entries);

      EXPECT_EQ(change[kind.offsetKey], Value(c.wantOffset)) << at;
      const Value& window = change[kind.listKey];
      ASSERT_TRUE(window.is_array()) << at;
      std::vector<std::string> got;
      for (const auto& e : window) got.push_back(kind.entryId(e));
      std::vector<std::string> want;
      // The entries expected run from the offset to the end in their old order: with 25 entries
      // these are "e15" to "e24".
      for (int i = c.wantOffset; i < c.entries; ++i) want.push_back("e" + std::to_string(i));
      EXPECT_EQ(got, want) << at;
    }
  }
}

// With no log entry the window is null and not an empty array, while the offset is still the
// number 0. The full key set is compared as well.
TEST_F(VoTest, ChangeObjectsOfAViewWithoutLogsHaveANullWindowAndOffsetZero) {
  for (const auto& kind : WindowedKinds()) {
    SingleTaskVOPtr vo = NewSingleTaskVO("tag", "t", "d", kStart);
    ValueMap change = kind.change(*vo);
    EXPECT_EQ(change[kind.listKey], Value(nullptr)) << kind.name;
    EXPECT_EQ(change[kind.offsetKey], Value(0)) << kind.name;
    std::vector<std::string> keys;
    // The map hands out its keys in sorted order, so the expected list, written in a readable
    // order above, is copied and sorted before the comparison.
    for (const auto& [k, v] : change) keys.push_back(k);
    std::vector<std::string> want = kind.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << kind.name;
  }
}

// Compares the complete text of each change object, so a counter taken from the wrong field or a
// key too many fails.
TEST_F(VoTest, ChangeObjectsHoldTheViewsCurrentValues) {
  SingleTaskVOPtr vo = NewSingleTaskVO("tag", "t", "d", kStart);
  vo->TaskCount = 3;
  vo->FinishTaskCount = 1;
  vo->CostTime = "1.5s";
  // The total of 4 is made of 1 ordinary and 3 navigation errors. Counters that meet in one change
  // object have different values, so mixing them up would be noticed.
  vo->ErrorTaskCount = 4;
  vo->ErrCount = 1;
  vo->NavigateErrCount = 3;
  vo->FailedStoreCount = 2;
  vo->FieldNotExistCount = 5;
  vo->ValueCheckCount = 6;
  vo->OptimizeErrCount = 7;
  // Has a series but no labels, which must come out as an empty array next to the data.
  vo->TableResultBarChart = std::make_shared<ChartLine<int64_t>>();
  vo->TableResultBarChart->Series.push_back({"book", kChartTypeBar, {1, 1, 1, 0, 0}});
  // Exists without any data, in contrast to the charts left unset, which are expected as null.
  vo->ValueCheckBarChart = std::make_shared<ChartLine<int32_t>>();

  struct Case {
    std::string name;
    ValueMap got;
    std::string want;
  };
  // The error total is sent with both the task-error and the navigation-error object. The cost
  // time and the state travel with the task count only.
  std::vector<Case> cases = {
      {"task count", GetTaskCountChangeResult(*vo),
       R"({"cost_time":"1.5s","finish_task_count":1,"state":"running","stopped_task_count":0,)"
       R"("tag":"tag","task_count":3})"},
      {"store", GetDataStoreChangeResult(*vo),
       R"({"failed_store_count":2,"failed_store_id_logs":null,"failed_store_offset":0,)"
       R"("table_result_bar_chart":{"labels":[],"series":[{"data":[1,1,1,0,0],"name":"book",)"
       R"("type":"bar"}]},"tag":"tag"})"},
      {"task error", GetTaskErrChangeResult(*vo),
       R"({"err_count":1,"err_logs":null,"err_offset":0,"err_task_count":4,"tag":"tag"})"},
      {"navigation error", GetNavigateErrChangeResult(*vo),
       R"({"err_task_count":4,"navigate_err_bar_chart":null,"navigate_err_count":3,)"
       R"("navigate_err_logs":null,"navigate_err_offset":0,"tag":"tag"})"},
      {"missing field", GetFieldNotExistChangeResult(*vo),
       R"({"field_not_exist_bar_chart":null,"field_not_exist_count":5,)"
       R"("field_not_exist_logs":null,"field_not_exist_offset":0,"tag":"tag"})"},
      {"value check", GetValueCheckChangeResult(*vo),
       R"({"tag":"tag","value_check_bar_chart":{"labels":[],"series":[]},)"
       R"("value_check_count":6,"value_check_logs":null,"value_check_offset":0})"},
      {"optimizer error", GetOptimizeErrResult(*vo),
       R"({"optimize_err_bar_chart":null,"optimize_err_count":7,"optimize_err_logs":null,)"
       R"("optimize_err_offset":0,"tag":"tag"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJson(c.got), c.want) << c.name;
}

}  // namespace
}  // namespace trawlmate::spider_engine::task_result::model::vo

// The pieces of the synchronous run services that need no run: errors grouped by task, biz id
// and depth; store results as save results and their log text; the outcome workbook as a real
// reader sees it; and the worker counts, pauses and time-outs a request gets.
#include "biz/service/spider_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>

#include "biz/model/do_vo/data_store_result/data_store_result.h"
#include "biz/service/run_limits.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/value/value.h"

namespace trawlmate::biz::service {
namespace {

using model::do_vo::data_store_result::ConvertDataStoreResult;
using model::do_vo::data_store_result::SaveResultsText;
using spider_engine::chrome_action::model::result::NewDataStoreResult;
using spider_engine::chrome_action::model::result::NewTableStoreResult;
using utils::errors::SpiderError;

// A task error as "task|biz|depth|msg,msg".
std::vector<std::string> Flat(const std::vector<api::TaskErr>& errs) {
  std::vector<std::string> out;
  for (const auto& t : errs) {
    for (const auto& b : t.BizErrs) {
      std::string line =
          std::to_string(t.TaskID) + "|" + b.BizID + "|" + std::to_string(b.Depth) + "|";
      for (size_t i = 0; i < b.ErrMsgs.size(); ++i) line += (i ? "," : "") + b.ErrMsgs[i];
      out.push_back(line);
    }
  }
  return out;
}

TEST(ConvertSpiderErrs, GroupsByTaskBizIdAndDepthKeepingMessageOrder) {
  struct Case {
    std::string name;
    std::vector<SpiderError> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {{1, 0, "a", "m1"}}, {"1|a|0|m1"}},
      {"same task, biz id and depth share a group in input order",
       {{1, 0, "a", "m1"}, {2, 1, "b", "m2"}, {1, 0, "a", "m3"}},
       {"1|a|0|m1,m3", "2|b|1|m2"}},
      {"another depth or biz id is another group of the same task",
       {{1, 0, "a", "m1"}, {1, 1, "a", "m2"}, {1, 0, "c", "m3"}, {1, 1, "a", "m4"}},
       {"1|a|0|m1", "1|a|1|m2,m4", "1|c|0|m3"}},
      {"the same biz id under two tasks stays apart",
       {{1, 0, "a", "m1"}, {2, 0, "a", "m2"}},
       {"1|a|0|m1", "2|a|0|m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<api::TaskErr> got = ConvertSpiderErrs(c.in);
    EXPECT_EQ(Flat(got), c.want);
    std::set<int64_t> tasks;
    for (const auto& t : got) EXPECT_TRUE(tasks.insert(t.TaskID).second) << "one entry per task";
  }
  api::SpiderTaskResp resp;
  resp.TaskErrs = ConvertSpiderErrs({});
  EXPECT_TRUE(resp.ToValue()["task_errs"].is_null());
}

TEST(SaveResults, CopyEveryTableOfTheStoreResult) {
  EXPECT_TRUE(ConvertDataStoreResult(nullptr).empty());
  EXPECT_EQ(SaveResultsText({}), "[]");

  auto result = NewDataStoreResult();
  auto film = NewTableStoreResult();
  film->Count = 9;
  film->NeedCreateCount = 5;
  film->SuccessCreateCount = 4;
  film->FailedCreateFieldArr = {"u1"};
  film->NeedUpdateCount = 4;
  film->SuccessUpdateCount = 2;
  film->FailedUpdateFieldArr = {"u2", "u3"};
  result->TableResultMap.emplace("film_info", std::move(film));
  result->TableResultMap.emplace("empty", NewTableStoreResult());

  std::vector<api::GenericSaveResult> got = ConvertDataStoreResult(result.get());
  ASSERT_EQ(got.size(), 2u);
  const api::GenericSaveResult& f = got[0].TableName == "film_info" ? got[0] : got[1];
  const api::GenericSaveResult& e = got[0].TableName == "film_info" ? got[1] : got[0];
  EXPECT_EQ(f.TableName, "film_info");
  EXPECT_EQ(std::vector<int64_t>({f.Count, f.NeedCreateCount, f.SuccessCreateCount,
                                  f.NeedUpdateCount, f.SuccessUpdateCount}),
            std::vector<int64_t>({9, 5, 4, 4, 2}));
  EXPECT_EQ(f.FailedCreateUniqIds, std::vector<std::string>{"u1"});
  EXPECT_EQ(f.FailedUpdateUniqIds, (std::vector<std::string>{"u2", "u3"}));
  EXPECT_EQ(e.TableName, "empty");
  EXPECT_EQ(e.Count + e.NeedCreateCount + e.SuccessCreateCount, 0);
  EXPECT_TRUE(e.ToValue()["failed_create_uniq_ids"].is_null());

  EXPECT_EQ(SaveResultsText(got), "[" + got[0].String() + " " + got[1].String() + "]");
}

TEST(OutcomeWorkbook, HoldsTheSaveResultsAndTheErrors) {
  api::GenericSaveResult r;
  r.TableName = "film_info";
  r.Count = 3;
  r.NeedCreateCount = 3;
  r.SuccessCreateCount = 2;
  r.FailedCreateUniqIds = {"u1", "u2"};
  std::vector<api::TaskErr> errs = ConvertSpiderErrs({{7, 1, "b", "boom"}, {7, 1, "b", "again"}});

  struct Case {
    std::string name;
    std::vector<api::GenericSaveResult> results;
    std::vector<api::TaskErr> errs;
    std::string wantSaveCells;  // the cells of row 2 of the first sheet, as JSON
    std::string wantErrCells;
  };
  const std::vector<Case> cases = {
      {"a run that stored nothing and met nothing: header rows only", {}, {}, "{}", "{}"},
      {"results and errors",
       {r},
       errs,
       R"({"A2":"film_info","B2":3,"C2":3,"D2":2,"E2":"u1, u2","F2":0,"G2":0})",
       R"({"A2":7,"B2":"b","C2":1,"D2":"boom","A3":7,"B3":"b","C3":1,"D3":"again"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> book = OutcomeWorkbook(c.results, c.errs);
    ASSERT_TRUE(book.ok()) << book.err.message();
    testing::TempDir dir;
    std::string path = dir.path() + "/outcome.xlsx";
    std::ofstream(path, std::ios::binary) << book.value;
    std::string out;
    ASSERT_EQ(
        testing::RunCommand(
            "/usr/bin/python3 " + testing::SourceDir() + "/tests/dal/read_xlsx.py " + path, &out),
        0)
        << out;
    Value seen = Value::parse(out);
    EXPECT_EQ(seen["sheets"], Value::array({"save_results", "task_errs"}));
    Value save = seen["cells"]["save_results"];
    Value err = seen["cells"]["task_errs"];
    EXPECT_EQ(save["A1"], "table_name");
    EXPECT_EQ(save["H1"], "failed_update_uniq_ids");
    EXPECT_EQ(err["D1"], "err_msg");
    for (const char* header : {"A1", "B1", "C1", "D1", "E1", "F1", "G1", "H1"}) save.erase(header);
    for (const char* header : {"A1", "B1", "C1", "D1"}) err.erase(header);
    save.erase("H2");  // an empty failure list is an empty cell
    EXPECT_EQ(save, Value::parse(c.wantSaveCells));
    EXPECT_EQ(err, Value::parse(c.wantErrCells));
  }
}

TEST(RunLimits, DefaultsAndBounds) {
  struct Pool {
    bool isSet;
    int32_t requested;
    int32_t ceiling;
    int32_t want;
  };
  const std::vector<Pool> pools = {
      {false, 0, kMaxPoolSize, 5},      {true, 2, kMaxPoolSize, 2},
      {true, 0, kMaxPoolSize, 5},       {true, -3, kMaxPoolSize, 5},
      {true, 64, kMaxPoolSize, 64},     {true, INT32_MAX, kMaxPoolSize, 64},
      {true, 50, kMaxEpubPoolSize, 20}, {true, 20, kMaxEpubPoolSize, 20},
      {true, 19, kMaxEpubPoolSize, 19}, {false, 0, kMaxEpubPoolSize, 5},
  };
  for (const Pool& p : pools) {
    EXPECT_EQ(PoolSize(p.isSet, p.requested, p.ceiling), p.want)
        << p.isSet << " " << p.requested << " " << p.ceiling;
  }
  EXPECT_EQ(PageWaitTime(false, 7), 0);
  EXPECT_EQ(PageWaitTime(true, 7), 7);
  EXPECT_EQ(PageWaitTime(true, 0), 0);
  EXPECT_EQ(PageWaitTime(true, -1), 0);
  for (auto [in, want] : std::vector<std::pair<int32_t, int32_t>>{
           {3, 120}, {4, 120}, {5, 5}, {0, 120}, {-1, 120}, {200, 200}}) {
    EXPECT_EQ(NoLimitTimeOut(in), want) << in;
  }
  for (auto [in, want] :
       std::vector<std::pair<int32_t, int32_t>>{{60, 120}, {120, 120}, {121, 121}, {0, 120}}) {
    EXPECT_EQ(EpubTimeOut(true, in), want) << in;
  }
  EXPECT_EQ(EpubTimeOut(false, 500), 120);
  EXPECT_EQ(PlainFileName("a/b\\c.xlsx"), "a_b_c.xlsx");
}

}  // namespace
}  // namespace trawlmate::biz::service

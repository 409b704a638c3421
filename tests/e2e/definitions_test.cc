// Mistakes in folder definitions, as a user writing one meets them: `trawlmate check` before
// starting, the warnings and faults of the start, the rows a store rule cannot store, and the
// workbook a synchronous run sends (read by openpyxl). The definitions are the folders
// tests/fixtures/task_dir_typos (misspelt keys; the service starts) and task_dir_faults (a
// value rule without "sel_key"; the service does not start), run against the demo site.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "demo_site.h"
#include "support/demo_site_env.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"
#include "support/store_helpers.h"
#include "support/temp_dir.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

const auto* const kDemoEnv =
    ::testing::AddGlobalTestEnvironment(new DemoSiteEnv(TRAWLMATE_DEMO_SITE_BIN));

constexpr int kRunRequestLimitMs = 10 * 60 * 1000;

std::string Fixtures() { return SourceDir() + "/tests/fixtures/"; }

// The warnings of the typos folder, as `check` prints them and the start logs them.
std::vector<std::string> TypoWarnings(const std::string& dir) {
  std::vector<std::string> out;
  for (const char* file : {"draw_typos.json", "draw_pages_typos.json"}) {
    const std::string id = std::string(file) == "draw_typos.json" ? "9035" : "9038";
    const std::string head = "filePath:[" + dir + "/" + file + "] taskId:[" + id + "] key:[";
    out.push_back(head + "user_actions[2].optimiser] is not a known key and is ignored; did you "
                         "mean `optimizers`?");
    out.push_back(head + "data_store_conf.tables[1].uniq_feild] is not a known key and is "
                         "ignored; did you mean `uniq_field`?");
  }
  // The task ids order the warnings: 9035, 9036, 9038.
  out.insert(out.begin() + 2, "filePath:[" + dir + "/user_action_typo.json] taskId:[9036] key:[" +
                                  "user_action] is not a known key and is ignored; did you mean "
                                  "`user_actions`?");
  return out;
}

Value Json(const HttpAnswer& a) {
  auto v = ParseJson(a.body, false);
  EXPECT_TRUE(v.ok()) << a.status << " " << a.error << " " << a.body;
  return v.ok() ? v.value : Value();
}

// What openpyxl reads in a workbook: {"sheets": [names in order], "cells": {sheet: {A1: ...}}}.
Value ReadWorkbook(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir.path() + "/sent.xlsx";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string out;
  EXPECT_EQ(RunCommand("/usr/bin/python3 '" + SourceDir() + "/tests/dal/read_xlsx.py' '" + path +
                           "' 2>&1",
                       &out),
            0)
      << out;
  auto v = ParseJson(out, false);
  EXPECT_TRUE(v.ok()) << out;
  return v.ok() ? v.value : Value::object();
}

TEST(DefinitionCheck, PrintsWarningsAndFaultsWithoutStartingAnything) {
  const std::string typos = Fixtures() + "task_dir_typos";
  const std::string faults = Fixtures() + "task_dir_faults";
  std::string typo_lines;
  for (const std::string& w : TypoWarnings(typos)) typo_lines += "warning: " + w + "\n";
  const std::string fault_file = "filePath:[" + faults + "/sel_key_typo.json] taskId:[9037] ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string out;
  } cases[] = {
      {{"check"}, {}, 0, "compiled-in definitions: 0 warning(s), no faults\n"},
      {{"check", typos}, {}, 0, typo_lines + typos + ": 5 warning(s), no faults\n"},
      // Without an argument the folder of the start is checked.
      {{"check"}, {{"TRAWLMATE_TASK_DIR", typos}}, 0,
       typo_lines + typos + ": 5 warning(s), no faults\n"},
      {{"check", faults},
       {},
       1,
       "warning: " + fault_file +
           "key:[user_actions[1].sel_kye] is not a known key and is ignored; did you mean "
           "`sel_key`?\n"
           "第1个异常: " + fault_file + "[click.DecodeAndCheckConf] CheckConf false, SelKey:[]\n" +
           "第2个异常: " + fault_file +
           "[FieldExactConf.DecodeAndCheckConf] CheckConf false, SelKey:[], fieldName:[pt]\n"
           "\n" +
           faults + ": 1 warning(s), faults found, the service would not start\n"},
  };
  for (const Case& c : cases) {
    ServiceOptions opts;
    opts.args = c.args;
    opts.env = c.env;
    opts.unset_env = {"TRAWLMATE_TASK_DIR"};
    ServiceProcess p(opts);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << c.out;
    EXPECT_EQ(*status, c.status) << c.out;
    EXPECT_EQ(p.Stdout(), c.out);
    EXPECT_EQ(p.Stderr(), "") << c.out;
    // Nothing started: no listener, no log folder.
    EXPECT_EQ(HttpGet(p.port(), "/ping").status, 0);
    EXPECT_FALSE(std::filesystem::exists(p.workdir() + "/trawlmate_log")) << c.out;
  }
}

// A start that a fault stops prints the numbered block once on standard error, each fault
// naming its file and task id first.
TEST(DefinitionStart, FaultsArePrintedOnceNamingTheirFile) {
  const std::string faults = Fixtures() + "task_dir_faults";
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"TRAWLMATE_TASK_DIR", faults}};
  ServiceProcess p(opts);
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string fault_file = "filePath:[" + faults + "/sel_key_typo.json] taskId:[9037] ";
  EXPECT_EQ(p.Stderr(),
            "第1个异常: " + fault_file + "[click.DecodeAndCheckConf] CheckConf false, SelKey:[]\n" +
                "第2个异常: " + fault_file +
                "[FieldExactConf.DecodeAndCheckConf] CheckConf false, SelKey:[], "
                "fieldName:[pt]\n\n");
}

class TypoDefinitions : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    StartService({.args = {"docker"}, .env = {{"TRAWLMATE_TASK_DIR", Fixtures() + "task_dir_typos"}}});
  }
};

TEST_F(TypoDefinitions, StartLogsAWarningPerUnknownKey) {
  const std::string out = service_->Stdout();
  for (const std::string& w : TypoWarnings(Fixtures() + "task_dir_typos")) {
    EXPECT_NE(out.find("[warning] " + w + "\n"), std::string::npos) << w << "\n" << out;
  }
}

// The second table's rule misspells "uniq_field": its row cannot be stored, and says so.
TEST_F(TypoDefinitions, RowsAStoreRuleCannotStoreAreCountedFailedWithTheReason) {
  HttpAnswer a =
      HttpRequest(port(), "GET", "/task?task_id=9035&biz_id=2024025", {}, "", kRunRequestLimitMs);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  Value resp = Json(a);
  ASSERT_TRUE(resp["results"].is_array()) << a.body;
  std::map<std::string, Value> by_table;
  for (const Value& r : resp["results"]) by_table[r["table_name"].get<std::string>()] = r;
  ASSERT_EQ(by_table.size(), 2u) << a.body;
  EXPECT_EQ(by_table["draw_brief"]["count"], 1);
  EXPECT_EQ(by_table["draw_brief"]["success_create_count"], 1);
  EXPECT_EQ(by_table["draw_sales"]["count"], 1);
  EXPECT_EQ(by_table["draw_sales"]["need_create_count"], 1);
  EXPECT_EQ(by_table["draw_sales"]["success_create_count"], 0);
  EXPECT_EQ(by_table["draw_sales"]["failed_create_uniq_ids"],
            Value::array({"1 row(s) without a unique field value"}));
  EXPECT_EQ(resp["task_errs"],
            ParseJson(R"([{"task_id": 9035, "biz_errs": [{"biz_id": "2024025", "depth": 1,
                "err_msgs": ["[DataStore] table:[draw_sales] 1 row(s) not stored: the store rule names no uniq_field for the table"]}]}])", false).value)
      << a.body;
}

// The workbook routes send the extracted rows, one sheet per table (the sheets the workbook store
// writes), then the two summary sheets. The draw differs from the test above: a run named like one
// admitted in the same second is refused.
TEST_F(TypoDefinitions, WorkbookRoutesSendTheExtractedRows) {
  struct Case {
    std::string query;
    std::vector<std::string> issues;  // the rows of draw_brief, in order
    int errors;                       // rows of task_errs below its header
  } cases[] = {
      {"/task_excel?task_id=9035&biz_id=2024024", {"2024024"}, 1},
      {"/page_task_excel?task_id=9038&page_start=2024020&limit=2", {"2024020", "2024021"}, 2},
  };
  for (const Case& c : cases) {
    HttpAnswer a = HttpRequest(port(), "GET", c.query, {}, "", kRunRequestLimitMs);
    ASSERT_EQ(a.status, 200) << c.query << a.error << a.body;
    Value book = ReadWorkbook(a.body);
    EXPECT_EQ(book["sheets"], Value::array({"draw_brief", "save_results", "task_errs"})) << c.query;
    Value brief = book["cells"]["draw_brief"];
    EXPECT_EQ(brief["A1"], "pt") << c.query;
    EXPECT_EQ(brief["B1"], "draw_date") << c.query;
    std::vector<std::string> issues;
    for (int row = 2; brief.contains("A" + std::to_string(row)); ++row) {
      issues.push_back(brief["A" + std::to_string(row)].get<std::string>());
      EXPECT_FALSE(brief["B" + std::to_string(row)].get<std::string>().empty()) << c.query;
    }
    std::sort(issues.begin(), issues.end());
    EXPECT_EQ(issues, c.issues) << c.query;
    Value summary = book["cells"]["save_results"];
    EXPECT_EQ(summary["A1"], "table_name") << c.query;
    EXPECT_EQ(summary["A2"], "draw_brief") << c.query;
    EXPECT_EQ(summary["A3"], "draw_sales") << c.query;
    Value errs = book["cells"]["task_errs"];
    int err_rows = 0;
    for (int row = 2; errs.contains("D" + std::to_string(row)); ++row) ++err_rows;
    EXPECT_EQ(err_rows, c.errors) << c.query;
  }
}

}  // namespace
}  // namespace trawlmate::testing

// A new user's crawl of a static site nobody here tuned for the service: a generated manual of a
// few hundred pages (module index, sections, entries, a tutorial joined by next links; every link
// carries an #anchor, every page a Last-Modified), crawled through the API with the folder
// definitions of tests/fixtures/manual_task_dir into the MariaDB fixture. Every row is checked
// against the generator's own truth, every page is asked for once, and every run ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/db.h"
#include "fixture_service.h"
#include "support/fixture_site.h"
#include "support/http_client.h"
#include "support/manual_site.h"
#include "support/store_helpers.h"
#include "utils/value/value.h"

namespace trawlmate::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSections = 10;
constexpr int kEntriesPerSection = 16;
constexpr int kChainPages = 20;
// Only a run that hangs gets near this; it keeps a hanging run from hanging the test.
constexpr int kHangLimitMs = 10 * 60 * 1000;

Value Json(const HttpAnswer& a) {
  auto v = ParseJson(a.body, false);
  return v.ok() ? v.value : Value();
}

class SiteCrawl : public FixtureServiceTest {
 protected:
  static void SetUpTestSuite() {
    StartService({{"TRAWLMATE_TASK_DIR", SourceDir() + "/tests/fixtures/manual_task_dir"}});
    for (const char* sql : kManualTables) {
      auto r = db_->Exec(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
    }
  }

  // Each row of `sql` keyed by its first column, the other columns in order.
  static std::map<std::string, std::vector<std::string>> Table(const std::string& sql) {
    std::map<std::string, std::vector<std::string>> out;
    auto r = db_->Query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err.message();
    if (!r.ok()) return out;
    for (const auto& row : r.value.rows) {
      std::vector<std::string> cells;
      for (const auto& cell : row) cells.push_back(cell ? *cell : "<null>");
      std::string key = cells.front();
      cells.erase(cells.begin());
      out[key] = std::move(cells);
    }
    return out;
  }

  // The finished run whose tag holds `part`; null when none finished before the hang limit.
  static Value AwaitFinishedRun(const std::string& part) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangLimitMs);
    Value found;
    AwaitWhileServing(
        [&] {
          Value finished = Json(HttpGet(port(), "/dash_finish"));
          if (finished.contains("tasks") && finished["tasks"].is_array()) {
            for (const Value& t : finished["tasks"]) {
              if (t.value("tag", "").find(part) != std::string::npos) {
                found = t;
                return true;
              }
            }
          }
          return std::chrono::steady_clock::now() >= limit;
        },
        100ms);
    return found;
  }
};

TEST_F(SiteCrawl, EveryPageOnceAndEveryRowRight) {
  const ManualSite truth = GenerateManualSite(kSections, kEntriesPerSection, kChainPages);
  FixtureSite site(truth.pages);

  // The tutorial, open-ended along its next links, while the tree runs.
  HttpAnswer chain = HttpRequest(
      port(), "POST", "/async_no_limt_page_task", {{"Content-Type", "application/json"}},
      Value{{"task_id", 9304}, {"biz_ids", site.Url("/chain/c01.html#start")}, {"time_out", 10}}
          .dump());
  ASSERT_EQ(chain.status, 200) << chain.error << chain.body;

  // The tree: index, sections, entries, answered when all of it is stored.
  HttpAnswer tree = HttpRequest(
      port(), "GET",
      "/task?task_id=9301&pool_size=10&biz_id=" + QueryEscape(site.Url("/index.html#top")), {}, "",
      kHangLimitMs);
  ASSERT_EQ(tree.status, 200) << tree.error << tree.body;
  Value resp = Json(tree);
  EXPECT_TRUE(resp["task_errs"].is_null()) << tree.body;
  std::map<std::string, int64_t> created;
  ASSERT_TRUE(resp["results"].is_array()) << tree.body;
  for (const Value& r : resp["results"]) {
    created[r.value("table_name", "")] = r.value("success_create_count", int64_t{-1});
  }
  EXPECT_EQ(created, (std::map<std::string, int64_t>{
                         {"manual_entry", kSections * kEntriesPerSection},
                         {"manual_section", kSections}}))
      << tree.body;

  const Value chainRun = AwaitFinishedRun("9304");
  ASSERT_TRUE(chainRun.is_object()) << "the tutorial's run did not end";
  EXPECT_EQ(chainRun["task_count"], kChainPages);
  EXPECT_EQ(chainRun["finish_task_count"], kChainPages);
  EXPECT_EQ(chainRun["err_task_count"], 0) << chainRun.dump();

  // Every row as the generator wrote it.
  std::map<std::string, std::vector<std::string>> sections, entries, parts;
  for (const auto& s : truth.sections) {
    sections[s.id] = {s.title, std::to_string(s.entries.size()), "#" + s.anchor};
  }
  for (const auto& e : truth.entries) {
    entries[e.id] = {e.name, e.section, e.summary, e.anchor_text, site.Url(e.path + "#" + e.anchor)};
  }
  for (const auto& c : truth.chain) parts[std::to_string(c.number)] = {c.title, c.text};
  EXPECT_EQ(Table("SELECT `section_id`, `title`, `entries`, `anchor` FROM `manual_section`"),
            sections);
  EXPECT_EQ(Table("SELECT `entry_id`, `name`, `section`, `summary`, `anchor_text`, `url` FROM "
                  "`manual_entry`"),
            entries);
  EXPECT_EQ(Table("SELECT `n`, `title`, `text` FROM `manual_chain`"), parts);

  // Each page was asked for once: no navigation waited for a response that had come.
  const auto hits = site.AllHits();
  for (const auto& [path, page] : truth.pages) {
    auto it = hits.find(path);
    EXPECT_EQ(it == hits.end() ? 0 : it->second, 1) << path;
  }
  // No run is left current.
  Value current = Json(HttpGet(port(), "/dash_current"));
  EXPECT_TRUE(!current.contains("tasks") || current["tasks"].empty()) << current.dump();
}

}  // namespace
}  // namespace trawlmate::testing

// The compiled-in definition sets: the scene picks the set, and every definition has the id, kind,
// sub-task tree, limits, viewport and store its crawl of the demo site relies on.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "global_var/settings.h"
#include "task_conf/task_conf.h"
#include "utils/value/value.h"

namespace trawlmate::task_conf {
namespace {

// Compares the compiled-in task definitions with a table written out by hand. Each test sets
// global_var::BizScene first, because GetAllTaskContent chooses its set by that global, then
// parses the returned JSON and checks it field by field. SubTasks flattens the sub-task rules of a
// definition into a map that can be compared with the table row. The fixture puts the scene back
// afterwards, so tests do not affect one another.
struct Expect {
  int64_t id;
  int64_t type;
  std::map<int64_t, std::optional<int64_t>> subs;  // sub-task id -> limit_num
  std::string store;                               // "" = no store
  std::map<std::string, std::string> tables;       // table -> unique field
};

const std::vector<Expect>& Table() {
  // A row is needed for every definition, since the full-set test compares the sizes. In the
  // sub-task map std::nullopt means a rule without limit_num, while an empty map means no sub-task
  // at all.
  static const std::vector<Expect> t = {
      {1, 1, {{2, 100}}, "", {}},
      {2, 0, {{3, 1000}}, "store_as_mysql_table", {{"film_info", "film_id"}}},
      {3, 0, {}, "store_as_mysql_table", {{"film_source", "source_id"}}},
      {21, 1, {{22, 100}}, "", {}},
      {22, 0, {{23, 1000}}, "store_as_excel_table", {{"film_info", "film_id"}}},
      {23, 0, {}, "store_as_excel_table", {{"film_source", "source_id"}}},
      {11, 1, {{12, 100}}, "", {}},
      {12, 0, {}, "store_as_mysql_table", {{"movie_info", "film_id"}}},
      {31, 1, {{32, std::nullopt}}, "store_as_mysql_table", {{"lottery_draw", "pt"}}},
      {32, 0, {}, "store_as_mysql_table", {{"lottery_draw", "pt"}}},
      {33, 1, {{34, std::nullopt}}, "", {}},
      {34, 0, {}, "store_as_excel_table", {{"lottery_draw", "pt"}}},
      {51, 1, {}, "store_as_mysql_table", {{"book_source", "book_url"}}},
      {52, 2, {{53, std::nullopt}}, "", {}},
      {53, 0, {}, "store_as_mysql_table", {{"book_chapter", "chapter_url"}, {"book_article", "article_url"}}},
      {41, 2, {{42, std::nullopt}}, "", {}},
      {42, 0, {}, "store_as_epub_table", {{"chapter", "chapter_name"}, {"overview", "title"}}},
      {61, 2, {{62, std::nullopt}}, "", {}},
      {62, 0, {}, "store_as_epub_table", {{"chapter", "chapter_name"}, {"overview", "title"}}},
      {71, 2, {{72, std::nullopt}}, "", {}},
      {72, 0, {}, "store_as_epub_table", {{"chapter", "chapter_name"}, {"overview", "title"}}},
      {81, 2, {{82, std::nullopt}}, "", {}},
      {82, 0, {}, "store_as_epub_table", {{"chapter", "chapter_name"}, {"overview", "title"}}},
  };
  return t;
}

// Every sub_task rule of the definition's extraction steps: id -> limit_num.
std::map<int64_t, std::optional<int64_t>> SubTasks(const Value& def) {
  std::map<int64_t, std::optional<int64_t>> out;
  auto add = [&out](const Value& owner) {
    if (!owner.contains("sub_task")) return;
    const Value& s = owner["sub_task"];
    std::optional<int64_t> limit;
    if (s.contains("limit_num")) limit = static_cast<int64_t>(s["limit_num"].get<double>());
    // Keyed by task id, so if two rules name the same sub-task the later one's limit stays.
    out[static_cast<int64_t>(s["task_id"].get<double>())] = limit;
  };
  // A rule may sit on the step itself or on an entry of its properties or fields, so all three
  // places are searched. Absent arrays fall back to empty ones.
  for (const Value& step : def.value("user_actions", Value::array())) {
    add(step);
    for (const char* key : {"properties", "fields"}) {
      for (const Value& p : step.value(key, Value::array())) add(p);
    }
  }
  return out;
}

class TaskConfTest : public ::testing::Test {
 protected:
  void TearDown() override { global_var::BizScene = saved_; }
  // Initialised when the fixture object is built, before the test body changes the scene. TearDown
  // also runs after a fatal assertion, so the value is restored then too.
  std::string saved_ = global_var::BizScene;
};

TEST_F(TaskConfTest, DockerSceneHasTheFullSet) {
  global_var::BizScene = "docker";
  auto files = GetAllTaskContent();
  ASSERT_FALSE(files.err) << files.err.message();
  // With equal sizes and each row's file found below, the set holds exactly the table's
  // definitions and no extra one. This relies on the ids in the table being distinct.
  ASSERT_EQ(files.value.size(), Table().size());
  for (const Expect& e : Table()) {
    SCOPED_TRACE(e.id);
    std::string name = fmt::format("all_task_json/{}.json", e.id);
    ASSERT_EQ(files.value.count(name), 1u);
    auto def = ParseJson(files.value[name]);
    ASSERT_FALSE(def.err) << def.err.message();
    const Value& d = def.value;
    EXPECT_EQ(d["task_id"].get<double>(), static_cast<double>(e.id));
    EXPECT_EQ(d["task_type"].get<double>(), static_cast<double>(e.type));
    EXPECT_FALSE(d["describe"].get<std::string>().empty());
    EXPECT_FALSE(d["biz_id"].get<std::string>().empty());
    EXPECT_EQ(SubTasks(d), e.subs);

    // Task 12 alone uses the larger viewport.
    bool big = e.id == 12;
    EXPECT_EQ(d["page_width"].get<double>(), big ? 1900 : 1080);
    EXPECT_EQ(d["page_height"].get<double>(), big ? 4500 : 2560);
    EXPECT_EQ(d["page_scale"].get<double>(), 1.0);

    const std::string url = d["url"].get<std::string>();
    if (e.type == 2) {
      // For type 2 the biz_id is the complete start address, so the url is nothing but the
      // placeholder. Searching backwards from position 0 makes rfind a starts-with test.
      EXPECT_EQ(url, "$biz_id");
      EXPECT_EQ(d["biz_id"].get<std::string>().rfind("http://127.0.0.1:18088/", 0), 0u);
      EXPECT_EQ(d["turn_page"]["type"], "static_page_get_next_url");
    } else if (url != "$biz_id") {
      EXPECT_EQ(url.rfind("http://127.0.0.1:18088/", 0), 0u) << url;
      EXPECT_NE(url.find("$biz_id"), std::string::npos) << url;
    }
    if (e.id == 31 || e.id == 33) {
      EXPECT_EQ(d["turn_page"]["type"], "single_page_turn");
      EXPECT_NE(d["turn_page"]["check_and_turn_target_page_js"].get<std::string>().find("$target_page"), std::string::npos);
    }
    // Only the two film_source tasks carry cookies, six each, the number the film site's download
    // gate asks for.
    EXPECT_EQ(d.contains("cookies") ? d["cookies"].size() : 0u, (e.id == 3 || e.id == 23) ? 6u : 0u);

    if (e.store.empty()) {
      EXPECT_FALSE(d.contains("data_store_conf"));
    } else {
      const Value& s = d["data_store_conf"];
      EXPECT_EQ(s["type"], e.store);
      std::map<std::string, std::string> tables;
      for (const Value& t : s["tables"]) {
        tables[t["table_name"].get<std::string>()] = t["uniq_field"].get<std::string>();
        auto create = t["create_fields"].get<std::vector<std::string>>();
        // The unique field must also be one of the created columns, or rows could not be told
        // apart by it.
        EXPECT_NE(std::find(create.begin(), create.end(), t["uniq_field"].get<std::string>()), create.end());
        // An equality, so it works both ways: MySQL tables must have update_fields, and Excel and
        // EPUB tables must not.
        EXPECT_EQ(t.contains("update_fields"), e.store == "store_as_mysql_table");
      }
      EXPECT_EQ(tables, e.tables);
    }
    // Every step that names a list or field carries real expressions.
    for (const Value& step : d.value("user_actions", Value::array())) {
      if (step.value("exact", "") == "list" || step.value("exact", "") == "list_to_row") {
        EXPECT_NE(step["length_key"].get<std::string>().find("document."), std::string::npos);
        for (const char* key : {"properties", "fields"}) {
          for (const Value& p : step.value(key, Value::array())) {
            // Without the index placeholder the expression would be the same for every row of the
            // list.
            EXPECT_NE(p["sel_key"].get<std::string>().find("[$index]"), std::string::npos);
          }
        }
      }
    }
  }
}

TEST_F(TaskConfTest, LotteryDetailsReadTwentySevenFields) {
  global_var::BizScene = "docker";
  auto files = GetAllTaskContent();
  for (const char* name : {"all_task_json/32.json", "all_task_json/34.json"}) {
    Value d = ParseJson(files.value[name]).value;
    int fields = 0;
    // The comparison adds 1 for a field step and 0 for any other.
    for (const Value& step : d["user_actions"]) fields += step.value("exact", "") == "field";
    EXPECT_EQ(fields, 27) << name;
    // The store must create as many columns as the steps read, so a field added to one side only
    // is caught.
    EXPECT_EQ(d["data_store_conf"]["tables"][0]["create_fields"].size(), 27u);
  }
}

TEST_F(TaskConfTest, ElectronSceneHasOnlyTheBookSet) {
  global_var::BizScene = "docker";
  auto all = GetAllTaskContent();
  global_var::BizScene = "electron";
  auto epub = GetAllTaskContent();
  ASSERT_FALSE(epub.err);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : epub.value) {
    names.push_back(name);
    // Swaps the directory and keeps the file name: "epub_task_json/41.json" becomes
    // "all_task_json/41.json". If the full set has no such file, the lookup yields empty content
    // and the comparison fails.
    std::string same = "all_task_json/" + name.substr(name.find('/') + 1);
    EXPECT_EQ(bytes, all.value[same]) << name;  // identical to the full set's copy
  }
  std::vector<std::string> want;
  for (int id : {41, 42, 61, 62, 71, 72, 81, 82}) want.push_back(fmt::format("epub_task_json/{}.json", id));
  // The names were collected in the order of the returned container, so the expected ones are
  // sorted as strings to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(TaskConfTest, OtherScenesAreRefused) {
  // The scene must match exactly: empty, differently capitalised and unknown names are all
  // refused.
  for (const char* scene : {"", "Docker", "desktop"}) {
    global_var::BizScene = scene;
    auto files = GetAllTaskContent();
    ASSERT_TRUE(files.err) << scene;
    EXPECT_EQ(files.err.message(), "bizScene does not configed");
    // A refusal must not come with a partial set.
    EXPECT_TRUE(files.value.empty());
  }
}

}  // namespace
}  // namespace trawlmate::task_conf

/*
 * Pins down how a JSON task definition becomes a TaskConf and what the engine then reads from it.
 * FromJson either yields a value or an error for the whole text. The getters apply defaults and
 * bounds on top of the decoded fields, while the map getters hand back what the definition gave.
 * Further cases cover the host policy derived from a definition, the sorted sub-task ids, the
 * placeholder in the url and the sub-task section, which has a more lenient decoder of its own.
 */
#include "spider_engine/chrome_action/model/conf/task_conf.h"

#include <gtest/gtest.h>

#include "spider_engine/chrome_action/impl/service_impl.h"

namespace trawlmate::spider_engine::chrome_action::model::conf {
namespace {

TEST(TaskConf, DecodesEveryTopLevelKey) {
  // The text also holds an unknown key, which must not make decoding fail.
  auto r = TaskConf::FromJson(R"({
    "task_id": 3, "task_type": 1, "describe": "films", "biz_id": "7",
    "url": "http://127.0.0.1/list/$biz_id.html", "page_width": 1900, "page_height": 4500,
    "page_scale": 2, "unknown_key": [1, 2],
    "cookies": [{"name": "sid", "value": "v", "domain": "127.0.0.1", "path": "/",
                 "secure": true, "expires": 1700000000}, {"name": "b"}],
    "user_actions": [{"exact": "field", "sel_key": "1+1", "num": 5}, {"action": "sleep", "time": 2}],
    "turn_page": {"type": "single_page_turn", "wait": 3},
    "data_store_conf": {"type": "store_as_mysql_table"}
  })");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const TaskConf& t = r.value;
  EXPECT_EQ(t.TaskId, 3);
  EXPECT_EQ(t.TaskType, LimitPageTask);
  EXPECT_EQ(t.Describe, "films");
  EXPECT_EQ(t.BizId, "7");
  // The placeholder survives decoding; filling it in is left to ReplaceBizId.
  EXPECT_EQ(t.Url, "http://127.0.0.1/list/$biz_id.html");
  EXPECT_EQ(t.ViewportWidth(), 1900);
  EXPECT_EQ(t.ViewportHeight(), 4500);
  EXPECT_EQ(t.ViewportScale(), 2.0);
  ASSERT_EQ(t.Cookies.size(), 2u);
  EXPECT_EQ(t.Cookies[0].Name, "sid");
  EXPECT_EQ(t.Cookies[0].Secure, true);
  EXPECT_EQ(t.Cookies[0].Expires, 1700000000);
  // The second cookie gives only a name, so its optional fields stay unset and do not become false
  // or 0.
  EXPECT_FALSE(t.Cookies[1].Secure.has_value());
  EXPECT_FALSE(t.Cookies[1].Expires.has_value());
  ASSERT_EQ(t.UserActions.size(), 2u);
  // Component configurations see every number as a float, as they would from any definition.
  EXPECT_TRUE(t.UserActions[0]["num"].is_number_float());
  EXPECT_TRUE(t.TurnPage.at("wait").is_number_float());
  EXPECT_TRUE(t.IsDynamic());
  EXPECT_EQ(t.DataStoreTypeText(), "store_as_mysql_table");
  EXPECT_TRUE(t.SubTaskIds.empty());
  EXPECT_FALSE(t.DataStoreTag.has_value());
}

TEST(TaskConf, MinimalDefinitionDecodes) {
  // The capital D is deliberate input: top-level keys match whatever their case.
  auto r = TaskConf::FromJson(R"({"task_id": 9, "url": "$biz_id", "Describe": "any case"})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.TaskType, NormalTask);
  EXPECT_EQ(r.value.Describe, "any case");
  EXPECT_TRUE(r.value.UserActions.empty());
  EXPECT_TRUE(r.value.TurnPage.empty());
  EXPECT_FALSE(r.value.DataStoreConf.has_value());
  EXPECT_FALSE(r.value.IsDynamic());
  EXPECT_EQ(r.value.PageScaleMap(), Value::object());
  // The cookie list is present even when empty, whereas the page scale map leaves out keys that
  // were not given.
  EXPECT_EQ(r.value.CookieMap(), Value::parse(R"({"cookies": []})"));
  EXPECT_EQ(r.value.NavigateMap(), Value::parse(R"({"url": "$biz_id"})"));
}

struct BadCase {
  const char* json;
  const char* want;  // part of the error text
};

class TaskConfBadType : public testing::TestWithParam<BadCase> {};

TEST_P(TaskConfBadType, FailsTheWholeFile) {
  auto r = TaskConf::FromJson(GetParam().json);
  ASSERT_FALSE(r.ok()) << GetParam().json;
  // An empty want is found at position 0 of every text, so the cut-off JSON case checks only that
  // decoding fails, not how the error is worded.
  EXPECT_NE(r.err.message().find(GetParam().want), std::string::npos) << r.err.message();
}

// Whole-number fields refuse any number written as a float, even 1.0. The value 3000000000 is an
// integer but exceeds the int32 maximum of 2147483647. For a bad cookie field the text must carry
// the zero-based index, as in cookies[0].name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskConfBadType,
    testing::Values(BadCase{R"({"task_id": "1"})", "task_id"},
                    BadCase{R"({"task_id": 1.5})", "number 1.5"},
                    BadCase{R"({"task_id": 1.0})", "task_id"},
                    BadCase{R"({"task_type": 3000000000})", "task_type of type int32"},
                    BadCase{R"({"url": 5})", "url"},
                    BadCase{R"({"describe": true})", "describe"},
                    BadCase{R"({"page_width": "800"})", "page_width"},
                    BadCase{R"({"page_scale": "1"})", "page_scale"},
                    BadCase{R"({"tab_timeout": "60"})", "tab_timeout"},
                    BadCase{R"({"host_concurrency": 1.5})", "host_concurrency"},
                    BadCase{R"({"host_delay": "1s"})", "host_delay"},
                    BadCase{R"({"obey_robots": "yes"})", "obey_robots"},
                    BadCase{R"({"cookies": {}})", "cookies"},
                    BadCase{R"({"cookies": ["sid"]})", "cookies"},
                    BadCase{R"({"cookies": [{"name": 1}]})", "cookies[0].name"},
                    BadCase{R"({"cookies": [{"secure": "yes"}]})", "cookies[0].secure"},
                    BadCase{R"({"cookies": [{"expires": 1.5}]})", "cookies[0].expires"},
                    BadCase{R"({"user_actions": {}})", "user_actions"},
                    BadCase{R"({"user_actions": [1]})", "user_actions"},
                    BadCase{R"({"turn_page": []})", "turn_page"},
                    BadCase{R"({"data_store_conf": "x"})", "data_store_conf"},
                    BadCase{R"({"task_id": 1,)", ""},
                    BadCase{R"([1])", "TaskConf"}));

TEST(TaskConf, NullValuesAreAbsent) {
  // An explicit null behaves like a missing key, even for keys whose other wrong types are errors,
  // such as cookies and turn_page.
  auto r = TaskConf::FromJson(R"({"task_id": null, "url": null, "cookies": null, "turn_page": null,
                                  "data_store_conf": null, "page_width": null})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.TaskId, 0);
  EXPECT_FALSE(r.value.DataStoreConf.has_value());
  EXPECT_FALSE(r.value.PageWidth.has_value());
}

// Zero and negative sizes fall back to 1080 by 2560 at scale 1 in the getters, but the map keeps
// them as written. A height of -3 therefore reads as 2560 from ViewportHeight and as -3 from
// PageScaleMap. The comparison is numeric, so 0 and 0.0 would be equal there.
TEST(TaskConf, ViewportDefaultsAndPageScaleMap) {
  struct Case {
    const char* json;
    int64_t width, height;
    double scale;
    const char* map;
  } cases[] = {
      {R"({})", 1080, 2560, 1.0, R"({})"},
      {R"({"page_width": 0, "page_height": -3, "page_scale": 0})", 1080, 2560, 1.0,
       R"({"page_width": 0, "page_height": -3, "page_scale": 0.0})"},
      {R"({"page_width": 800, "page_scale": 1.5})", 800, 2560, 1.5, R"({"page_width": 800, "page_scale": 1.5})"},
  };
  for (const auto& c : cases) {
    auto r = TaskConf::FromJson(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r.value.ViewportWidth(), c.width) << c.json;
    EXPECT_EQ(r.value.ViewportHeight(), c.height) << c.json;
    EXPECT_EQ(r.value.ViewportScale(), c.scale) << c.json;
    EXPECT_EQ(r.value.PageScaleMap(), Value::parse(c.map)) << c.json;
  }
}

// A definition may only shorten the engine's tab limits.
TEST(TaskConf, TabTimeoutShortensTheTabLimit) {
  using std::chrono::seconds;
  // Only a value above 0 and below the engine limit has an effect: 45 gives 45 s, while 0, -5 and
  // 9999999999 all leave 600 s.
  struct Case {
    const char* json;
    seconds want;  // for an engine limit of 600 s
  } cases[] = {
      {R"({})", seconds(600)},         {R"({"tab_timeout": 0})", seconds(600)},
      {R"({"tab_timeout": -5})", seconds(600)}, {R"({"tab_timeout": 45})", seconds(45)},
      {R"({"tab_timeout": 600})", seconds(600)}, {R"({"tab_timeout": 9999999999})", seconds(600)},
  };
  for (const auto& c : cases) {
    auto r = TaskConf::FromJson(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r.value.TabLimit(seconds(600)), c.want) << c.json;
  }
}

// A definition may make its page loads politer than the service's settings, never less polite.
TEST(TaskConf, HostPolicyTightensTheServices) {
  using std::chrono::milliseconds;
  // The first case shows the service values the others are measured against: 8 loads at once, no
  // delay, robots not obeyed. A concurrency of 2 lowers the 8, but 20 and -1 leave it alone. The
  // delay is given in seconds and may be a fraction, so 1.5 becomes 1500 ms. A negative delay
  // counts as none, and 1e300 is capped at 3600000 ms, one hour, before it could overflow.
  struct Case {
    const char* json;
    int concurrency;
    milliseconds delay;
    bool robots;
  } cases[] = {
      {R"({})", 8, milliseconds(0), false},
      {R"({"host_concurrency": 2})", 2, milliseconds(0), false},
      {R"({"host_concurrency": 20})", 8, milliseconds(0), false},
      {R"({"host_concurrency": -1})", 8, milliseconds(0), false},
      {R"({"host_delay": 1.5})", 8, milliseconds(1500), false},
      {R"({"host_delay": -3})", 8, milliseconds(0), false},
      {R"({"host_delay": 1e300})", 8, milliseconds(3'600'000), false},
      {R"({"obey_robots": true})", 8, milliseconds(0), true},
      {R"({"obey_robots": false})", 8, milliseconds(0), false},
  };
  for (const auto& c : cases) {
    auto r = TaskConf::FromJson(c.json);
    ASSERT_TRUE(r.ok()) << c.json;
    auto p = impl::PolicyOf(r.value);
    EXPECT_EQ(p.concurrency, c.concurrency) << c.json;
    EXPECT_EQ(p.delay, c.delay) << c.json;
    EXPECT_EQ(p.obeyRobots, c.robots) << c.json;
  }
}

TEST(TaskConf, CookieMapCarriesOnlyGivenOptionalKeys) {
  auto r = TaskConf::FromJson(R"({"cookies": [{"name": "a", "value": "1", "domain": "d", "path": "/",
                                               "secure": false}]})");
  ASSERT_TRUE(r.ok());
  // A secure value of false was given, so it must appear; expires was not, so its key must be
  // missing rather than null or 0.
  EXPECT_EQ(r.value.CookieMap(),
            Value::parse(R"({"cookies": [{"name": "a", "value": "1", "domain": "d", "path": "/", "secure": false}]})"));
}

TEST(TaskConf, IsDynamic) {
  // Having a turn_page section is not enough, as the static types show. A type that is not a
  // string decodes without error and simply counts as not dynamic.
  struct Case {
    const char* json;
    bool dynamic;
  } cases[] = {
      {R"({"turn_page": {"type": "single_page_turn"}})", true},
      {R"({"turn_page": {"type": "static_page_get_next_url"}})", false},
      {R"({"turn_page": {"type": "static_page_turn"}})", false},
      {R"({"turn_page": {"type": 1}})", false},
      {R"({"turn_page": {}})", false},
  };
  for (const auto& c : cases) {
    auto r = TaskConf::FromJson(c.json);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.IsDynamic(), c.dynamic) << c.json;
  }
}

TEST(TaskConf, ContextMap) {
  auto r = TaskConf::FromJson(R"({"task_id": 42, "describe": "d"})");
  ASSERT_TRUE(r.ok());
  // The biz id and depth come from the arguments, since they belong to one page of the run; the
  // task id and description come from the definition.
  auto m = r.value.GetContextMap("x1", 3);
  EXPECT_EQ(Value(m), Value::parse(R"({"task_id": 42, "describe": "d", "biz_id": "x1", "depth": 3})"));
}

TEST(TaskConf, SubTaskIdsAreStablySorted) {
  TaskConf t;
  t.SetSubTaskIds({});
  EXPECT_TRUE(t.SubTaskIds.empty());
  // Duplicates are kept, so the list holds one entry per given id and not a set.
  t.SetSubTaskIds({53, 9, 53});
  EXPECT_EQ(t.SubTaskIds, (std::vector<int64_t>{9, 53, 53}));
}

TEST(TaskConf, DataStoreTypeText) {
  // An empty section gives no text at all, and a numeric type is turned into text without
  // decimals, 3 into "3".
  struct Case {
    const char* json;
    std::optional<std::string> tag;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"data_store_conf": {}})", std::nullopt},
      {R"({"data_store_conf": {"type": "store_as_excel_table"}})", "store_as_excel_table"},
      {R"({"data_store_conf": {"type": 3}})", "3"},
  };
  for (const auto& c : cases) {
    auto r = TaskConf::FromJson(c.json);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.DataStoreTypeText(), c.tag) << c.json;
  }
}

TEST(ReplaceBizId, OnlyTheFirstPlaceholder) {
  // The second placeholder stays as plain text, a partial match such as $biz_i is left alone, and
  // an empty biz id just removes the placeholder.
  struct Case {
    const char* tmpl;
    const char* biz;
    const char* want;
  } cases[] = {
      {"$biz_id", "http://127.0.0.1/a", "http://127.0.0.1/a"},
      {"http://h/$biz_id/x/$biz_id", "7", "http://h/7/x/$biz_id"},
      {"http://h/list", "7", "http://h/list"},
      {"http://h/$biz_i", "7", "http://h/$biz_i"},
      {"p$biz_id", "", "p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceBizId(c.tmpl, c.biz), c.want) << c.tmpl;
}

TEST(SubTaskConf, DecodesWithTheComponentDecoder) {
  // Floats with whole values are accepted here, 3.0 as 3, unlike TaskConf::FromJson, which refuses
  // 1.0 for its own task_id. This matters because component sections have their numbers turned
  // into floats before they are decoded.
  Value conf = Value::parse(R"({"task_id": 3.0, "limit_num": 100.0})");
  SubTaskConf s;
  Decoder d(conf);
  // Decode reports nothing itself; Finish has to be asked afterwards whether the reading went
  // well.
  s.Decode(d);
  ASSERT_TRUE(d.Finish().ok());
  EXPECT_EQ(s.TaskId, 3);
  EXPECT_EQ(s.LimitNum, 100);
  EXPECT_FALSE(s.UseParentCookie.has_value());
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::model::conf

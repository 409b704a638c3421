/*
 * Checks the keyword value check from its configuration to its verdict: GetService builds a
 * checker from a tag and a conf, and DoValueCheck then reports whether a field's text contains the
 * keyword. A hit is a plain result unless the conf asks for termination, in which case it also
 * carries an error. Bad confs and unknown tags must already fail at load.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"

#include <gtest/gtest.h>

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check {
namespace {

const utils::context_map::ContextMap kCtx{{"task_id", 3}, {"biz_id", "b"}, {"depth", 1}, {"describe", ""}};

// Matching is a case-sensitive substring search: "login" misses "please Login". Setting terminate
// changes nothing for a text without the keyword.
TEST(CheckKeyword, HitsAndTermination) {
  struct Case {
    const char* conf;
    const char* input;
    bool hit;
    const char* err;
  } cases[] = {
      {R"({"keyword": "login"})", "please Login", false, nullptr},
      {R"({"keyword": "login"})", "please login", true, nullptr},
      {R"({"keyword": "登录", "terminate": false})", "请登录后查看", true, nullptr},
      {R"({"keyword": "登录", "terminate": true})", "请登录后查看", true,
       "[value_check:terminate] 命中关键词中断子任务, field:[title] keyword:[登录]"},
      {R"({"keyword": "登录", "terminate": true})", "正文", false, nullptr},
  };
  for (const auto& c : cases) {
    auto svc = GetService("keyword", Value::parse(c.conf), 3);
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    auto r = svc.value->DoValueCheck(utils::Context::Background(), kCtx, "title", c.input);
    // The hit is checked on the terminating row as well, since the value stays true beside the
    // error.
    EXPECT_EQ(r.value, c.hit) << c.conf << " " << c.input;
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok()) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.err);
      // rfind from position 0 returns 0 only for a prefix, so the mark must open the message.
      EXPECT_EQ(r.err.message().rfind(kTerminateMark, 0), 0u);
    }
  }
}

TEST(CheckKeyword, LoadFailures) {
  struct Case {
    const char* tag;
    const char* conf;
    const char* err;
  } cases[] = {
      {"keyword", R"({"value_check": "keyword"})", "[CheckKeyword.DecodeAndCheckConf] CheckConf false, Keyword:[]"},
      {"keyword", R"({"keyword": "x", "terminate": "yes"})", "[CheckKeyword.DecodeAndCheckConf] Decode error["},
      {"keywords", R"({"keyword": "x"})", "value_check.GetService error, valueCheckTag:[keywords] not configed"},
  };
  for (const auto& c : cases) {
    auto svc = GetService(c.tag, Value::parse(c.conf), 3);
    ASSERT_FALSE(svc.ok()) << c.conf;
    // Comparing the prefix leaves the decoder's own text after "Decode error[" open.
    EXPECT_EQ(svc.err.message().rfind(c.err, 0), 0u) << svc.err.message();
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check

// The log lines the components write: message and named fields. Before the log set-up runs, every
// channel writes to standard error, which the tests capture.
#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/data_optimize.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin {
namespace {

// The run's identity that the components copy into their log lines; the expectations below look
// for these values as task_id=7, biz_id=b1 and so on.
const utils::context_map::ContextMap kCtx{{"task_id", 7}, {"biz_id", "b1"}, {"depth", 2}, {"describe", "d"}};

// Only what fn itself writes is returned, so components are loaded outside it unless the load is
// what is being tested.
template <typename Fn>
std::string Captured(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Looks for each part on its own, in any order, so a field added to the line does not break the
// tests.
void ExpectHas(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) EXPECT_NE(text.find(p), std::string::npos) << "missing [" << p << "] in:\n" << text;
}

// The pattern wants a digit and "abc" has none, so the optimizer fails and must log both the run's
// context and the input.
TEST(LogLines, OptimizerFailureCarriesContextAndFields) {
  auto svc = data_optimize::GetService("regex", Value{{"represent", "\\d+"}}, 7);
  ASSERT_TRUE(svc.ok());
  std::string line = Captured([&] { (void)svc.value->DoOptimize(utils::Context::Background(), "title", "abc", kCtx); });
  ExpectHas(line, {"[error]", "[optimize:regexg] 正则提取失败，没有匹配的字符串", "task_id=7", "biz_id=b1", "depth=2",
                   "describe=d", "fieldName=title", "inputValue=abc", R"(represent="\\d+")"});
}

// The load is captured here, as an empty configuration fails inside GetService. No context map
// exists yet, so the task id is the argument 7.
TEST(LogLines, OptimizerLoadFailureNamesTaskId) {
  std::string line = Captured([] { (void)data_optimize::GetService("add_prefix", Value::object(), 7); });
  ExpectHas(line, {"[error]", "[OptimizeAddPrefix.DecodeAndCheckConf] CheckConf false, Prefix:[]", "task_id=7"});
}

// The value "请登录" contains the keyword "登录", and terminate is set, so the line reports a stopped
// subtask.
TEST(LogLines, KeywordHit) {
  auto svc = value_check::GetService("keyword", Value{{"keyword", "登录"}, {"terminate", true}}, 7);
  ASSERT_TRUE(svc.ok());
  std::string line = Captured([&] { (void)svc.value->DoValueCheck(utils::Context::Background(), kCtx, "title", "请登录"); });
  ExpectHas(line, {"[value_check:keyword] 命中关键词中断子任务", "task_id=7", "field=title", "inputValue=请登录",
                   "keyword=登录"});
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin

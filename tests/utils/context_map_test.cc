/*
 * Pins how the context map readers turn loosely typed JSON values into numbers and text, and how
 * the same four keys become log fields. The tests build their maps as literals and share no state.
 */
#include "utils/context_map/context_map.h"

#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/log_fields.h"

namespace trawlmate::utils::context_map {
namespace {

TEST(ContextMap, ReadersConvertAndDefault) {
  ContextMap full{{"task_id", 12.0}, {"biz_id", 7.0}, {"depth", "3"}, {"describe", "d"}};
  EXPECT_EQ(GetTaskId(full), 12);
  EXPECT_EQ(GetBizId(full), "7");
  EXPECT_EQ(GetDepth(full), 3);
  EXPECT_EQ(GetDescribe(full), "d");

  ContextMap empty;
  EXPECT_EQ(GetTaskId(empty), 0);
  EXPECT_EQ(GetBizId(empty), "");
  EXPECT_EQ(GetDepth(empty), 0);
  EXPECT_EQ(GetDescribe(empty), "");

  // An array or object has no number or text form, so the readers fall back to the same 0 and
  // empty text as for an absent key.
  ContextMap odd{{"task_id", Value::array()}, {"biz_id", Value::object()}};
  EXPECT_EQ(GetTaskId(odd), 0);
  EXPECT_EQ(GetBizId(odd), "");
}

TEST(ContextMap, LogFields) {
  ContextMap m{{"task_id", int64_t{5}}, {"biz_id", "b"}, {"depth", 2}, {"describe", "x"}};
  auto fields = spider_engine::chrome_action::component::ContextLogFields(m);
  ASSERT_EQ(fields.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : fields) got.emplace_back(f.key, f.value);
  // Comparing whole vectors also fixes the order of the fields, and the numbers 5 and 2 must
  // arrive as text.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"task_id", "5"}, {"biz_id", "b"}, {"depth", "2"}, {"describe", "x"}}));
}

}  // namespace
}  // namespace trawlmate::utils::context_map

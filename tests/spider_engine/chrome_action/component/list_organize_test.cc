/*
 * Checks the plugin that folds a list of rows into a single map, where a row's label chooses the
 * output key and its link becomes the value. Rows and expected maps are written as JSON, and each
 * case goes through GetService, so the tag lookup and the decoding are exercised along with the
 * folding.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"

#include <gtest/gtest.h>

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize {
namespace {

const char* kConf = R"({"type": "row_to_column", "input_field": "label", "output_field": "link",
  "express_map": {"种子": "torrent_url", "磁力": "magnet_url"}, "default_output_field": "other_url"})";

// A failed load is only noted by EXPECT_TRUE, and the component is used all the same, so kConf
// must stay loadable.
ValueMap Organize(const char* rows_json) {
  auto svc = GetService("row_to_column", Value::parse(kConf), 1);
  EXPECT_TRUE(svc.ok()) << svc.err.message();
  std::vector<ValueMap> rows;
  for (const auto& r : Value::parse(rows_json)) rows.push_back(r.get<ValueMap>());
  return svc.value->Organize(rows);
}

// A label picks a key when it contains one of the express_map words: "种子下载" contains "种子" and
// gives torrent_url. When two rows pick the same key, the later one wins. The number 12 is read as
// text, matches no word and falls to other_url, while a label that is absent or a list gives the
// empty key instead. A missing link is stored as null.
TEST(RowToColumn, RowsBecomeColumns) {
  struct Case {
    const char* rows;
    const char* want;
  } cases[] = {
      {R"([{"label": "种子下载", "link": "a.torrent"}, {"label": "磁力链接", "link": "magnet:?xt=1"},
          {"label": "网盘", "link": "pan"}])",
       R"({"torrent_url": "a.torrent", "magnet_url": "magnet:?xt=1", "other_url": "pan"})"},
      {R"([{"label": "种子1", "link": "a"}, {"label": "种子2", "link": "b"}])", R"({"torrent_url": "b"})"},
      {R"([{"link": "x"}])", R"({"": "x"})"},
      {R"([{"label": ["no text form"], "link": "y"}])", R"({"": "y"})"},
      {R"([{"label": "种子"}])", R"({"torrent_url": null})"},
      {R"([{"label": 12, "link": "n"}])", R"({"other_url": "n"})"},
      {R"([])", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(Organize(c.rows)), Value::parse(c.want)) << c.rows;
}

// input_field is the one setting whose absence is refused here, and the messages are compared as
// prefixes because the decoder's details follow the bracket.
TEST(RowToColumn, LoadFailures) {
  struct Case {
    const char* tag;
    const char* conf;
    const char* err;
  } cases[] = {
      {"row_to_column", R"({"output_field": "x"})", "[RowToColumn.DecodeAndCheckConf] CheckConf false, InputField:[]"},
      {"row_to_column", R"({"input_field": 1})", "[RowToColumn.DecodeAndCheckConf] Decode error["},
      {"row_to_column", R"({"input_field": "a", "express_map": {"k": 1}})", "[RowToColumn.DecodeAndCheckConf] Decode error["},
      {"row_to_column", R"({"input_field": "a", "express_map": "k"})", "[RowToColumn.DecodeAndCheckConf] Decode error["},
      {"column", R"({"input_field": "a"})", "list_organize.GetService error, organizeTag:[column] not configed"},
  };
  for (const auto& c : cases) {
    auto svc = GetService(c.tag, Value::parse(c.conf), 1);
    ASSERT_FALSE(svc.ok()) << c.conf;
    EXPECT_EQ(svc.err.message().rfind(c.err, 0), 0u) << svc.err.message();
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize

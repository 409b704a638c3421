// Loading extraction steps: the type table, each type's own checks, the nested checks and the
// sub-task ids, with the exact messages.
#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/data_exact/data_exact.h"
#include "spider_engine/chrome_action/component/data_exact/impl/value_pipeline.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {
namespace {

// Keeps every table row's configuration as plain JSON text, so the same string can be parsed here
// and printed in the trace of a failing row.
Value Conf(const char* json) { return Value::parse(json); }

// One GetService call covers three stages: finding the type, decoding the configuration and
// checking its required key. The type name is matched case-sensitively ("FIELD" is unknown), while
// configuration keys are not ("SEL_KEY" fills the selector), and unknown keys are ignored.
TEST(DataExactLoad, DecodeAndCheckMessages) {
  struct Case {
    std::string type;
    const char* conf;
    std::string want;  // empty: fine; else the message (a prefix when `prefix_only`)
    // Set for decode errors, whose text after the opening bracket is the decoder's own detail, so
    // only the fixed head can be compared.
    bool prefix_only = false;
  };
  // An empty object decodes without trouble and then fails the key check, which prints the missing
  // key as []. A value of the wrong JSON type, such as 5 for sel_key or an object for properties,
  // fails earlier, in decoding. The two stages therefore have different messages even when the
  // same key is at fault.
  std::vector<Case> cases = {
      {"table", "{}", "data_exact.GetService error, dataExactTag:[table] not configed"},
      {"FIELD", "{}", "data_exact.GetService error, dataExactTag:[FIELD] not configed"},
      // A field reads nothing without its script.
      {"field", "{}", "[FieldExactConf.DecodeAndCheckConf] CheckConf false, SelKey:[], fieldName:[]"},
      {"field", R"({"sel_key": 5})", "[FieldExactConf.DecodeAndCheckConf] Decode error[", true},
      {"field", R"({"sub_task": {"task_id": "x"}})", "[FieldExactConf.DecodeAndCheckConf] Decode error[", true},
      {"field", R"({"value_checks": ["keyword"]})", "[FieldExactConf.DecodeAndCheckConf] Decode error[", true},
      {"field", R"({"SEL_KEY": "1", "Table_Name": "t", "unknown": [1]})", ""},
      {"image_shot", "{}", "[ImageShotConf.DecodeAndCheckConf] CheckConf false, SelKey:[]"},
      {"image_shot", R"({"sel_key": true})", "[ImageShotConf.DecodeAndCheckConf] Decode error[", true},
      {"image_shot", R"({"sel_key": "document.body"})", ""},
      {"list", "{}", "[ListExactConf.DecodeAndCheckConf] CheckConf false, LengthKey:[]"},
      {"list", R"({"length_key": "3", "properties": {}})", "[ListExactConf.DecodeAndCheckConf] Decode error[", true},
      {"list", R"({"length_key": "3", "list_organize": "x"})", "[ListExactConf.DecodeAndCheckConf] Decode error[",
       true},
      {"list", R"({"length_key": "3"})", ""},
      {"list_to_row", "{}", "[ListToRowExactConf.DecodeAndCheckConf] CheckConf false, LengthKey:[]"},
      {"list_to_row", R"({"length_key": "3", "fields": [3]})", "[ListToRowExactConf.DecodeAndCheckConf] Decode error[",
       true},
      {"list_to_row", R"({"length_key": "3", "fields": [{"sel_key": "1", "field_name": "a"}]})", ""},
      {"list_image_shot", "{}", "[ListImageShotConf.DecodeAndCheckConf] CheckConf false, LengthKey:[]"},
      {"list_image_shot", R"({"length_key": 3})", "[ListImageShotConf.DecodeAndCheckConf] Decode error[", true},
  };
  for (const auto& c : cases) {
    auto s = GetService(c.type, Conf(c.conf), 7);
    SCOPED_TRACE(c.type + " " + c.conf);
    // Success needs both halves of the result: no error and a service that can be called.
    if (c.want.empty()) {
      EXPECT_FALSE(s.err) << s.err.message();
      EXPECT_NE(s.value, nullptr);
    } else if (c.prefix_only) {
      // Searching backwards from position 0 can match only at the start, which makes this a
      // starts-with test.
      EXPECT_EQ(s.err.message().rfind(c.want, 0), 0u) << s.err.message();
      // The closing bracket shows that the decoder's detail was placed inside the message and the
      // message was finished.
      EXPECT_EQ(s.err.message().back(), ']');
    } else {
      EXPECT_EQ(s.err.message(), c.want);
    }
  }
}

// GetService writes a failed load to stderr itself, with the task id it was given. The returned
// error is ignored here because the log text is what is being tested.
TEST(DataExactLoad, LoadErrorsGoToTheirChannels) {
  // Google Test allows one stderr capture at a time, so each call opens and closes its own before
  // the next begins.
  auto captured = [](const std::string& type, const char* conf) {
    ::testing::internal::CaptureStderr();
    (void)GetService(type, Conf(conf), 31);
    return ::testing::internal::GetCapturedStderr();
  };
  std::string list = captured("list", "{}");
  EXPECT_NE(list.find("[ListExactConf.DecodeAndCheckConf] CheckConf false, LengthKey:[]"), std::string::npos) << list;
  EXPECT_NE(list.find("task_id=31"), std::string::npos) << list;
  std::string shots = captured("list_image_shot", "{}");
  EXPECT_NE(shots.find("[ListImageShotConf.DecodeAndCheckConf] CheckConf false, LengthKey:[]"), std::string::npos);
  EXPECT_NE(shots.find("task_id=31"), std::string::npos) << shots;
}

// Flattens the errors to text so that they can be compared one by one and the whole list printed
// when the count is off.
std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// Nested mistakes do not stop a step from loading; they come out of SubNodeCheck, which carries on
// after each one. The order is part of the contract: an organizer before the properties, and
// within a field its value checks, then its optimizers, then its download.
TEST(DataExactLoad, SubNodeCheckCollectsEveryError) {
  struct Case {
    std::string type;
    const char* conf;
    // Expected messages in the order they are reported. One that ends in an opening bracket is
    // compared as a prefix only.
    std::vector<std::string> want;
  };
  // The first row yields ten messages: four from five value checks, five from six optimizers and
  // one from the download. The last check and the last optimizer are valid and add nothing. An
  // absent file_type is accepted but an empty one is not, and an organizer may leave out its type.
  // Both screenshot steps accept an empty optimizer entry that the other steps would report.
  std::vector<Case> cases = {
      {"field",
       R"({"sel_key": "1", "field_name": "title",
           "value_checks": [{}, {"value_check": 3}, {"value_check": ""}, {"value_check": "nope"},
                            {"value_check": "keyword", "keyword": "x"}],
           "optimizers": [{}, {"optimizer": 5}, {"optimizer": ["a", 2]}, {"optimizer": ""},
                          {"optimizer": "nope"}, {"optimizer": "add_prefix", "prefix": "http://x"}],
           "file_download": {"file_type": ""}})",
       {"[FieldExactConf.SubNodeCheck] key:[value_check] not exist, fieldName:[title]",
        "[FieldExactConf.SubNodeCheck] key:[value_check] value not type string, fieldName:[title]",
        "[FieldExactConf.SubNodeCheck] key:[value_check] value is empty, fieldName:[title]",
        "value_check.GetService error, valueCheckTag:[nope] not configed",
        "key[optimizer] not configed, fieldName:[title]",
        "key optimizer:[5] value not string, fieldName:[title]",
        "key optimizer:[[a 2]] value not string, fieldName:[title]",
        "key optimizer:[] value is empty, fieldName:[title]",
        "data_optimize.GetService error, optimizeTag:[nope] not configed",
        "[FileDownload.DecodeAndCheckConf] fileType:[] is invalid"}},
      {"field", R"({"sel_key": "1", "field_name": "ok", "file_download": {}})", {}},
      {"field", R"({"sel_key": "1", "value_checks": [{"value_check": "keyword"}]})",
       {"[CheckKeyword.DecodeAndCheckConf] CheckConf false, Keyword:[]"}},
      {"list",
       R"({"length_key": "2", "list_organize": {"type": 4},
           "properties": [{"sel_key": "1", "field_name": "a", "value_checks": [{}]},
                          {"sel_key": "1", "field_name": "b", "optimizers": [{}]}]})",
       {"[ListExactConf.SubNodeCheck] ListOrganize key:[type] value is not string type",
        "[ListExactConf.SubNodeCheck] key:[value_check] not exist, fieldName:[a]",
        "key[optimizer] not configed, fieldName:[b]"}},
      {"list", R"({"length_key": "2", "list_organize": {"type": ""}})",
       {"[ListExactConf.SubNodeCheck] ListOrganize key:[type] value is empty"}},
      {"list", R"({"length_key": "2", "list_organize": {"type": "pivot"}})",
       {"list_organize.GetService error, organizeTag:[pivot] not configed"}},
      {"list", R"({"length_key": "2", "list_organize": {"input_field": "k"}})", {}},
      {"list_to_row",
       R"({"length_key": "2", "fields": [{"sel_key": "1", "field_name": "c", "value_checks": [{"value_check": 1}],
                                          "file_download": {"file_type": 2}}]})",
       {"[ListToRowExactConf.SubNodeCheck] key:[value_check] value not type string, fieldName:[c]",
        "[FileDownload.DecodeAndCheckConf] Decode error["}},
      {"image_shot", R"({"sel_key": "x", "optimizers": [{}]})", {}},
      {"list_image_shot", R"({"length_key": "1", "properties": [{"optimizers": [{}]}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.conf);
    auto s = GetService(c.type, Conf(c.conf), 7);
    // Stops the test here, since the service is dereferenced on the next line.
    ASSERT_FALSE(s.err) << s.err.message();
    auto got = Messages(s.value->SubNodeCheck(7));
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].back() == '[') {
        EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

// Ids are returned in the order the properties are written, neither sorted nor padded: 3, none, 1
// gives {3, 1}. Screenshot steps return no ids even when their configuration holds a sub_task.
TEST(DataExactLoad, SubTaskIdsInPropertyOrder) {
  struct Case {
    std::string type;
    const char* conf;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases = {
      {"field", R"({"sel_key": "1", "sub_task": {"task_id": 12}})", {12}},
      {"field", R"({"sel_key": "1"})", {}},
      {"list",
       R"({"length_key": "1", "properties": [{"sel_key": "1", "sub_task": {"task_id": 3}}, {"sel_key": "1"}, {"sel_key": "1", "sub_task": {"task_id": 1}}]})",
       {3, 1}},
      {"list_to_row", R"({"length_key": "1", "fields": [{"sel_key": "1"}, {"sel_key": "1", "sub_task": {"task_id": 9, "limit_num": 2}}]})", {9}},
      {"image_shot", R"({"sel_key": "x", "sub_task": {"task_id": 9}})", {}},
      {"list_image_shot", R"({"length_key": "1", "properties": [{"sub_task": {"task_id": 9}}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.conf);
    auto s = GetService(c.type, Conf(c.conf), 7);
    ASSERT_FALSE(s.err) << s.err.message();
    // Comparing whole vectors checks the order as well as the ids.
    EXPECT_EQ(s.value->GetSubTaskIds(7), c.want);
  }
}

// The replacement is purely textual and covers every occurrence, inside brackets or out. With
// index 12, "x[$index].y + $index" becomes "x[12].y + 12".
TEST(DataExactLoad, IndexSubstitution) {
  struct Case {
    const char* text;
    int64_t index;
    const char* want;
  };
  // Adjacent marks are replaced separately, so index 0 turns two of them into "00" and not "0". An
  // incomplete mark such as "$inde" is left as it is.
  std::vector<Case> cases = {
      {"a[$index]", 4, "a[4]"},
      {"x[$index].y + $index", 12, "x[12].y + 12"},
      {"$index$index", 0, "00"},
      {"no mark", 3, "no mark"},
      {"$inde", 3, "$inde"},
  };
  for (const auto& c : cases) EXPECT_EQ(impl::ReplaceIndex(c.text, c.index), c.want) << c.text;
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact

// The shared family table behind every GetService: lookup by exact tag, the "not configed" answer
// (with the family's own hook), and the decode result handed back with the component.
#include "spider_engine/chrome_action/component/family.h"

#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"

namespace trawlmate::spider_engine::chrome_action::component {
namespace {

// The least a component needs for these tests: a virtual DecodeAndCheck that the family calls with
// the configuration and the task id.
struct Probe {
  virtual ~Probe() = default;
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
};

// Records the task id it was given and decodes one string field, so a number under "name" makes
// the decode fail.
struct Strict : Probe {
  int64_t seen_task = 0;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override {
    seen_task = task_id;
    Decoder d(conf);
    std::string name;
    d.Field("name", &name);
    // A wrong type met by Field() is not looked at there; it comes out as the error returned here.
    return FinishDecode(d, "Strict.DecodeAndCheckConf", task_id);
  }
};

TEST(Family, LooksUpTagsAndAnswersUnknownOnes) {
  std::vector<std::pair<std::string, int64_t>> hooked;
  const Family<Probe> family(
      "probe", "probeTag", {{"strict", [] { return std::make_shared<Strict>(); }}},
      [&hooked](std::string_view tag, int64_t task_id) { hooked.emplace_back(tag, task_id); });

  auto found = family.GetService("strict", Value{{"name", "a"}}, 3);
  ASSERT_TRUE(found.value);
  EXPECT_FALSE(found.err);
  // The cast is valid because the factory registered for "strict" makes a Strict.
  EXPECT_EQ(static_cast<Strict&>(*found.value).seen_task, 3);

  // A failed decode comes back together with the component.
  auto bad = family.GetService("strict", Value{{"name", 5}}, 3);
  EXPECT_TRUE(bad.value);
  EXPECT_TRUE(bad.err);

  // "STRICT" differs from a registered tag only in case and "" is empty; both are unknown, like
  // "nope".
  for (const char* tag : {"nope", "STRICT", ""}) {
    auto missing = family.GetService(tag, Value::object(), 9);
    EXPECT_FALSE(missing.value) << tag;
    EXPECT_EQ(missing.err.message(), std::string("probe.GetService error, probeTag:[") + tag + "] not configed");
  }
  // Just three entries, in call order: neither the successful lookup nor the failed decode runs
  // the hook.
  EXPECT_EQ(hooked, (std::vector<std::pair<std::string, int64_t>>{{"nope", 9}, {"STRICT", 9}, {"", 9}}));
}

// Uses a real family to check its hook: the logged line adds the task id, which the returned error
// leaves out.
TEST(Family, ListOrganizeLogsAnUnknownTag) {
  testing::internal::CaptureStderr();
  auto s = data_exact::plugin::list_organize::GetService("pivot", Value::object(), 7);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.err.message(), "list_organize.GetService error, organizeTag:[pivot] not configed");
  EXPECT_NE(log.find("list_organize.GetService error, organizeTag:[pivot] not configed, taskId:[7]"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component

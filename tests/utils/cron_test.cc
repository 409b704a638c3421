// Cron expressions: their next fire times against croniter on a table of expressions and start
// instants (month ends, a leap day, two zones), the daylight-saving rules of a zone that has
// them, and the texts of mistakes.
#include "utils/cron/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace trawlmate::utils::cron {
namespace {

using std::chrono::system_clock;

cctz::time_zone Zone(const std::string& name) {
  cctz::time_zone z;
  EXPECT_TRUE(cctz::load_time_zone(name, &z)) << name;
  return z;
}

system_clock::time_point At(const std::string& zone, int y, int mo, int d, int h, int mi, int s) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), Zone(zone));
}

int64_t Unix(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(Cron, NextFireTimesAgreeWithCroniter) {
  const char* const exprs[] = {
      "* * * * *",       "*/15 * * * *",     "0 * * * *",        "5 4 * * *",
      "0 0 1 * *",       "0 0 31 * *",       "0 0 29 2 *",       "0 12 * * mon-fri",
      "30 8 * * 1,3,5",  "0 0 * * 0",        "0 0 * * 7",        "0 0 1,15 * 3",
      "0 0 */2 * *",     "0 9-17/2 * * *",   "@hourly",          "@daily",
      "@weekly",         "@monthly",         "@yearly",          "0 0 1 jan,jul *",
      "45 23 31 12 *",   "0 6 * * SAT",      "10-20/5 3 * * *",  "59 23 28-31 * *",
  };
  // Month ends, a leap year's February, and two zones.
  const std::vector<std::pair<std::string, system_clock::time_point>> starts = {
      {"UTC", At("UTC", 2026, 1, 31, 23, 59, 30)},
      {"Asia/Shanghai", At("Asia/Shanghai", 2026, 2, 28, 12, 0, 0)},
      {"Asia/Shanghai", At("Asia/Shanghai", 2028, 2, 28, 23, 30, 0)},
  };
  Value input = Value::array();
  std::vector<int64_t> ours;
  for (const char* e : exprs) {
    auto expr = Expression::Parse(e);
    ASSERT_TRUE(expr.ok()) << e << ": " << expr.err.message();
    for (const auto& [zone, start] : starts) {
      input.push_back({{"expr", e}, {"zone", zone}, {"start", Unix(start)}});
      auto next = expr.value.Next(start, Zone(zone));
      ASSERT_TRUE(next) << e;
      ours.push_back(Unix(*next));
    }
  }
  ASSERT_GE(ours.size(), 60u);
  Value answers = testing::AskOracle("tests/utils/cron_oracle.py", input);
  ASSERT_EQ(answers.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], answers[i].get<int64_t>()) << input[i].dump();
  }
}

// New York springs forward on 2026-03-08 (02:00 -> 03:00) and falls back on 2026-11-01
// (02:00 -> 01:00).
TEST(Cron, DaylightSavingTimeFiresOnceAndNeverSkipsADay) {
  const auto ny = Zone("America/New_York");
  auto daily = Expression::Parse("30 2 * * *").value;
  // 02:30 does not exist on the spring day: the first instant after the gap, 03:00 EDT.
  EXPECT_EQ(daily.Next(At("UTC", 2026, 3, 8, 5, 0, 0), ny), At("UTC", 2026, 3, 8, 7, 0, 0));
  auto early = Expression::Parse("30 1 * * *").value;
  // 01:30 happens twice on the fall day: once, at its first occurrence (EDT), then next day.
  const auto first = At("UTC", 2026, 11, 1, 5, 30, 0);
  EXPECT_EQ(early.Next(At("UTC", 2026, 11, 1, 4, 0, 0), ny), first);
  EXPECT_EQ(early.Next(first, ny), At("UTC", 2026, 11, 2, 6, 30, 0));
  // Every quarter hour through the repeated hour: its second pass adds no firing.
  auto quarter = Expression::Parse("*/15 1 * * *").value;
  auto t = At("UTC", 2026, 11, 1, 4, 59, 0);
  std::vector<int64_t> fired;
  for (int i = 0; i < 5; ++i) fired.push_back(Unix(t = *quarter.Next(t, ny)));
  const int64_t base = Unix(first) - 30 * 60;  // 01:00 EDT
  EXPECT_EQ(fired, (std::vector<int64_t>{base, base + 900, base + 1800, base + 2700,
                                         Unix(At("UTC", 2026, 11, 2, 6, 0, 0))}));
}

TEST(Cron, MistakesAreNamed) {
  const struct {
    const char* expr;
    const char* text;
  } cases[] = {
      {"* * * *", "cron: [* * * *] has 4 fields, not the five of minute, hour, day of month, "
                  "month and day of week"},
      {"60 * * * *", "cron: minute field [60]: out of range 0-59"},
      {"* 5-3 * * *", "cron: hour field [5-3]: out of range 0-23"},
      {"* * 0 * *", "cron: day of month field [0]: out of range 1-31"},
      {"* * * foo *", "cron: month field [foo]: not a number or a name"},
      {"* * * * mon-xyz", "cron: day of week field [mon-xyz]: the end of the range is not a number"},
      {"*/0 * * * *", "cron: minute field [*/0]: the step is not a number from 1 to 59"},
      {"@sometimes", "cron: unknown shorthand [@sometimes]"},
  };
  for (const auto& c : cases) {
    auto r = Expression::Parse(c.expr);
    EXPECT_TRUE(r.err.Is(ErrorKind::kMalformed)) << c.expr;
    EXPECT_EQ(r.err.message(), c.text);
  }
  // Never: no 30th of February in nine years.
  EXPECT_FALSE(Expression::Parse("0 0 30 2 *").value.Next(system_clock::now(), Zone("UTC")));
}

}  // namespace
}  // namespace trawlmate::utils::cron

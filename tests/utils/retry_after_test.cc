// Retry-After values: seconds, the three date forms against Python's email.utils, the cap.
#include "utils/politeness/retry_after.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/oracle.h"
#include "utils/value/value.h"

namespace trawlmate::utils::politeness {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, DatesAgreeWithPython) {
  // Only texts both read as a date, or both refuse: email.utils is lenient beyond RFC 9110 (it
  // reads numeric zones and missing weekdays), which the table leaves out.
  const std::vector<std::string> dates = {
      "Sun, 06 Nov 1994 08:49:37 GMT",   "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",        "Thu, 01 Jan 1970 00:00:00 GMT",
      "Fri, 18 Dec 2026 10:00:03 GMT",   "Tue, 29 Feb 2028 23:59:59 GMT",
      "Friday, 31-Dec-99 23:59:59 GMT",  "Wed Dec 31 23:59:59 2025",
      "  Sat, 01 Jan 2000 00:00:00 GMT ",
  };
  Value input = Value::array();
  for (const auto& d : dates) input.push_back(d);
  Value want = testing::AskOracle("tests/utils/http_date_oracle.py", input);
  ASSERT_EQ(want.size(), dates.size()) << want.dump();
  for (size_t i = 0; i < dates.size(); ++i) {
    auto got = ParseHttpDate(dates[i]);
    ASSERT_TRUE(got.has_value()) << dates[i];
    ASSERT_FALSE(want[i].is_null()) << dates[i];
    EXPECT_EQ(got->time_since_epoch().count(), want[i].get<int64_t>()) << dates[i];
  }
}

TEST(RetryAfter, SecondsDatesAndTheCap) {
  const auto now = clock::WallTime(std::chrono::seconds(1797588000));  // 2026-12-18 10:00:00 UTC
  const auto cap = std::chrono::duration_cast<clock::Duration>(10min);
  struct Case {
    const char* value;
    std::optional<clock::Duration> want;
  } cases[] = {
      {"3", 3s},
      {" 120 ", 120s},
      {"0", 0s},
      {"600", cap},
      {"99999999999999999999999", cap},
      {"Fri, 18 Dec 2026 10:00:03 GMT", 3s},
      {"Fri, 18 Dec 2026 09:00:00 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", cap},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 18 Dec 2026 10:00:03", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now, cap), c.want) << c.value;
  }
}

}  // namespace
}  // namespace trawlmate::utils::politeness

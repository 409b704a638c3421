// Cron expressions as Vixie cron reads them: five fields (minute, hour, day of month, month, day
// of week) of lists, ranges and steps, month and day names, and the @hourly .. @yearly
// shorthands. Day of month and day of week, when both are restricted, fire on either; when one
// is "*", the other alone decides. Fire times are found in a time zone: a local time that does
// not exist (a spring-forward gap) fires at the first instant after the gap, and one that
// exists twice (a fall-back hour) fires once, at its first occurrence.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "utils/result/result.h"

namespace trawlmate::utils::cron {

class Expression {
 public:
  // The expression of `text`; a mistake is kMalformed with a text naming the field and value.
  static Result<Expression> Parse(std::string_view text);

  // The first fire time strictly after `after`; none when the expression never matches a date
  // in the next nine years ("0 0 30 2 *").
  std::optional<std::chrono::system_clock::time_point> Next(
      std::chrono::system_clock::time_point after, const cctz::time_zone& zone) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 (Sunday) .. 6
  bool anyDay_ = false;      // the day-of-month field starts with '*'
  bool anyWeekday_ = false;  // the day-of-week field starts with '*'
};

}  // namespace trawlmate::utils::cron

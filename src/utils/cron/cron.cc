/*
 * Turns a schedule text into one bitset per field and searches those sets for the next matching
 * local minute. Parse expands a shorthand by parsing its five-field form, splits the text at white
 * space and has ParseField set the bits. Next walks forward in civil time, jumping over whole
 * months, days or hours that can't match, and turns a candidate into an absolute instant only once
 * all fields agree.
 */
#include "utils/cron/cron.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include <cctz/civil_time.h>

#include "utils/strings/strings.h"

namespace trawlmate::utils::cron {

namespace {

// Both bounds are inclusive, and they also serve as the range that "*" stands for.
struct Field {
  const char* name;
  int low;
  int high;
  const char* const* names;  // names of low, low+1, ...; null: numbers only
};

// Value counts from the field's low bound, so "jan" is 1 and "sun" is 0. The closing nullptr is
// what ends its search.
constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// Day of week allows 7 for Sunday as well.
constexpr std::array<Field, 5> kFields = {{{"minute", 0, 59, nullptr},
                                           {"hour", 0, 23, nullptr},
                                           {"day of month", 1, 31, nullptr},
                                           {"month", 1, 12, kMonthNames},
                                           {"day of week", 0, 7, kDayNames}}};

Error Mistake(const Field& f, std::string_view item, std::string_view why) {
  return Error::Of(ErrorKind::kMalformed,
                   fmt::format("cron: {} field [{}]: {}", f.name, item, why));
}

// A number or (where the field has them) a name.
std::optional<int> Value(const Field& f, std::string_view text) {
  // The number must fill the whole text, so "5x" is refused. Its range is not checked here;
  // ParseField does that.
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) return n;
  if (f.names == nullptr) return std::nullopt;
  for (int i = 0; f.names[i] != nullptr; ++i) {
    if (strings::EqualFold(text, f.names[i])) return f.low + i;
  }
  return std::nullopt;
}

// Sets the values `text` names in `bits` (indexed by value).
template <size_t N>
Error ParseField(const Field& f, std::string_view text, std::bitset<N>* bits) {
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    // Without a comma the length is still larger than what remains, and substr cuts it to the end.
    // An empty item, as in "1,,2", fails below as not a number.
    const std::string_view item = text.substr(from, comma - from);
    std::string_view range = item;
    int step = 1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view s = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      // Bounding the step by the field's high value also keeps v += step in the loop below from
      // overflowing.
      if (ec != std::errc() || end != s.data() + s.size() || step < 1 || step > f.high) {
        return Mistake(f, item, "the step is not a number from 1 to " + std::to_string(f.high));
      }
    }
    int low = f.low;
    int high = f.high;
    if (range != "*") {
      const size_t dash = range.find('-');
      auto a = Value(f, range.substr(0, dash));
      if (!a) return Mistake(f, item, "not a number" + std::string(f.names ? " or a name" : ""));
      low = *a;
      if (dash != std::string_view::npos) {
        auto b = Value(f, range.substr(dash + 1));
        if (!b) return Mistake(f, item, "the end of the range is not a number");
        high = *b;
      } else if (step == 1 && item.find('/') == std::string_view::npos) {
        high = low;  // a single value; "5/15" runs from 5 to the end
      }
      // Ranges don't wrap: "sat-sun" is 6-0 and fails, while "6-7" covers the same two days. The
      // check also keeps bits->set within the bitset, where it would otherwise throw.
      if (low < f.low || high > f.high || low > high) {
        return Mistake(f, item, fmt::format("out of range {}-{}", f.low, f.high));
      }
    }
    for (int v = low; v <= high; v += step) bits->set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) return Error();
    from = comma + 1;
  }
}

}  // namespace

Result<Expression> Expression::Parse(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kShorthands[] = {
      {"@yearly", "0 0 1 1 *"},  {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},  {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"}};
  const std::string_view spec = strings::TrimSpace(text);
  if (!spec.empty() && spec.front() == '@') {
    for (const auto& [name, fields] : kShorthands) {
      // The recursion goes one level deep, since no expansion starts with "@". The match is
      // case-sensitive.
      if (spec == name) return Parse(fields);
    }
    return Error::Of(ErrorKind::kMalformed, fmt::format("cron: unknown shorthand [{}]", spec));
  }
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < spec.size();) {
    if (std::isspace(static_cast<unsigned char>(spec[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < spec.size() && !std::isspace(static_cast<unsigned char>(spec[j]))) ++j;
    parts.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (parts.size() != 5) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("cron: [{}] has {} fields, not the five of minute, hour, day of "
                                 "month, month and day of week",
                                 spec, parts.size()));
  }
  Expression e;
  std::bitset<8> weekdays;
  if (Error err = ParseField(kFields[0], parts[0], &e.minutes_)) return err;
  if (Error err = ParseField(kFields[1], parts[1], &e.hours_)) return err;
  if (Error err = ParseField(kFields[2], parts[2], &e.days_)) return err;
  if (Error err = ParseField(kFields[3], parts[3], &e.months_)) return err;
  if (Error err = ParseField(kFields[4], parts[4], &weekdays)) return err;
  // Folds 7 onto 0, so the stored set has a single bit for Sunday.
  for (size_t d = 0; d < 7; ++d) e.weekdays_[d] = weekdays[d] || (d == 0 && weekdays[7]);
  e.anyDay_ = parts[2].front() == '*';
  e.anyWeekday_ = parts[4].front() == '*';
  return e;
}

std::optional<std::chrono::system_clock::time_point> Expression::Next(
    std::chrono::system_clock::time_point after, const cctz::time_zone& zone) const {
  const auto start = std::chrono::time_point_cast<cctz::seconds>(after);
  // Dropping the seconds and adding a minute gives the first candidate: both 10:07:00 and 10:07:30
  // lead to 10:08.
  cctz::civil_minute t = cctz::civil_minute(cctz::convert(start, zone)) + 1;
  // Nine years are enough for February 29, which can be eight years away, as from 2096 to 2104.
  const auto lastYear = t.year() + 9;
  while (t.year() <= lastYear) {
    if (!months_[static_cast<size_t>(t.month())]) {
      // Going through civil_month resets the day to 1 and the time to 00:00, so no earlier match
      // in the new month is missed. The day and hour jumps below work the same way.
      t = cctz::civil_minute(cctz::civil_month(t) + 1);
      continue;
    }
    const bool day = days_[static_cast<size_t>(t.day())];
    // cctz numbers Monday 0 to Sunday 6; adding one modulo 7 gives the stored order, with Sunday
    // at 0.
    const bool weekday =
        weekdays_[static_cast<size_t>(static_cast<int>(cctz::get_weekday(cctz::civil_day(t))) + 1) % 7];
    // "0 0 13 * fri" fires on each 13th and each Friday. With a plain star that field matches on
    // all days, so requiring both leaves the decision to the other.
    const bool dayMatches = anyDay_ || anyWeekday_ ? day && weekday : day || weekday;
    if (!dayMatches) {
      t = cctz::civil_minute(cctz::civil_day(t) + 1);
      continue;
    }
    if (!hours_[static_cast<size_t>(t.hour())]) {
      t = cctz::civil_minute(cctz::civil_hour(t) + 1);
      continue;
    }
    if (!minutes_[static_cast<size_t>(t.minute())]) {
      t += 1;
      continue;
    }
    // For a time inside a gap, trans is the instant the clock jumps; for a repeated time, pre is
    // the first occurrence.
    const auto found = zone.lookup(cctz::civil_second(t));
    const auto when = found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
    if (when > after) return when;
    t += 1;  // the second occurrence of a repeated time, or before `after`
  }
  return std::nullopt;
}

}  // namespace trawlmate::utils::cron

#include "utils/politeness/retry_after.h"

#include <charconv>
#include <ctime>
#include <string>

#include "utils/strings/strings.h"

namespace trawlmate::utils::politeness {

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  const std::string s(strings::TrimSpace(text));
  // The day and month names are English whatever the locale: strptime of the "C" locale reads
  // them, and the process keeps that locale.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(t));
  }
  return std::nullopt;
}

std::optional<clock::Duration> ParseRetryAfter(std::string_view value, clock::WallTime now,
                                               clock::Duration cap) {
  value = strings::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    const auto capSeconds = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
    // Digits beyond what 64 bits hold are as long a wait as any: the cap.
    if (ec == std::errc::result_out_of_range || seconds >= static_cast<uint64_t>(capSeconds)) {
      return cap;
    }
    return std::chrono::seconds(static_cast<int64_t>(seconds));
  }
  auto date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*date <= nowSeconds) return clock::Duration::zero();
  const std::chrono::seconds wait = *date - nowSeconds;
  if (wait >= std::chrono::duration_cast<std::chrono::seconds>(cap)) return cap;
  return wait;
}

}  // namespace trawlmate::utils::politeness

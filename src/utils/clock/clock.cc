/*
 * Reads the system clocks, shrinks fixed waits by one process-wide factor, and converts durations
 * to and from text. Sleep applies the factor and SleepUntil does not; both leave the waiting to
 * the context, which can end it early. The factor is atomic, so threads may read it while another
 * sets it.
 */
#include "utils/clock/clock.h"

#include <atomic>
#include <cstdio>

#include "utils/context/context.h"

namespace trawlmate::utils::clock {

namespace {
std::atomic<double> g_scale{1.0};
}

WallTime Now() { return std::chrono::system_clock::now(); }
SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

void SetTimeScaleForTest(double scale) {
  if (scale > 0 && scale <= 1) g_scale.store(scale);
}

double TimeScale() { return g_scale.load(); }

Duration Scaled(Duration d) {
  double s = g_scale.load();
  // Skipping the multiplication keeps the count exact at scale 1; a double cannot hold every
  // nanosecond count above 2^53.
  if (s == 1.0) return d;
  return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * s));
}

Error Sleep(const std::shared_ptr<Context>& ctx, Duration d) { return ctx->Wait(Scaled(d)); }

Error SleepUntil(const std::shared_ptr<Context>& ctx, SteadyTime until) {
  return ctx->Wait(until - SteadyNow());
}

namespace {

// Writes v / 10^prec with its trailing fractional zeros removed, e.g. (15, 1) -> "1.5".
std::string Fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads so that a whole digit remains: (5, 3) becomes "0005" and so "0.005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // For 125034500000 ns this is 5 s plus 34500000 ns, "5.0345s", and the 2 minutes go in front:
    // "2m5.0345s".
    std::string s = Fraction(secs % 60 * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error::Fmt("invalid duration \"{}\"", text); };
  if (text.empty()) return bad();
  // A plain number reads as seconds.
  bool plain = text.find_first_not_of("0123456789.") == std::string_view::npos;
  std::string_view rest = text;
  long double total = 0;
  while (!rest.empty()) {
    size_t n = rest.find_first_not_of("0123456789.");
    std::string_view number = rest.substr(0, n);
    // A sign or a leading unit leaves the number empty, so "-1s" fails here.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return bad();
    rest.remove_prefix(number.size());
    size_t u = rest.find_first_of("0123456789.");
    // A number without a unit counts as seconds only when it is the whole text: "10" is 10 s, but
    // "1m30" ends in an empty unit and is refused.
    std::string_view unit = plain ? "s" : rest.substr(0, u);
    rest.remove_prefix(plain ? 0 : unit.size());
    long double scale;
    if (unit == "h") {
      scale = 3600e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "us" || unit == "µs") {
      scale = 1e3L;
    } else if (unit == "ns") {
      scale = 1;
    } else {
      return bad();
    }
    total += std::stold(std::string(number)) * scale;
    // Tested after each term and before the cast, since converting an out-of-range value is
    // undefined.
    if (total > static_cast<long double>(Duration::max().count())) return bad();
  }
  return Duration(static_cast<Duration::rep>(total));
}

}  // namespace trawlmate::utils::clock

/*
 * Splits a Redis URL into user, password, host, port and database, and masks the credentials of a
 * URL for display. Parsing peels the text from the outside in: scheme, credentials up to the last
 * '@', path after the first '/', then host and port. The first part that doesn't fit ends it with
 * a malformed error. Parts that are absent keep the defaults of RedisAddress.
 */
#include "global_var/redis_url.h"

#include <optional>

namespace trawlmate::global_var {

namespace {

constexpr std::string_view kScheme = "redis://";

// The reasons passed in are fixed texts that quote nothing from the URL, so a password can't reach
// an error message.
Error Malformed(std::string_view why) {
  return Error::Of(ErrorKind::kMalformed, "malformed redis URL: " + std::string(why));
}

// Decimal digits only, within [lo, hi]; the length check keeps the sum from overflowing.
std::optional<int> Number(std::string_view s, int lo, int hi) {
  // Five digits are enough for 65535, and leading zeros count towards them: "00080" gives 80,
  // "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes, so that credentials may hold ':', '@' or '/'.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Colons are accepted only in the bracketed form, hyphens and underscores only in the plain one;
// an empty host fails in both.
bool HostChars(std::string_view host, bool ipv6) {
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || (ipv6 ? c == ':' : (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return !host.empty();
}

}  // namespace

Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  if (url.size() > kMaxRedisUrlLength) return Malformed("longer than 4096 bytes");
  if (!url.starts_with(kScheme)) return Malformed("it does not start with redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  // The last '@': the path never holds one, an unescaped password might.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The split comes before unescaping, so an escaped ':' (%3A) stays part of the user name. As
    // the first ':' divides, the password may hold more of them unescaped.
    std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) return Malformed("credentials without a ':'");
    auto user = Unescape(credentials.substr(0, colon));
    auto password = Unescape(credentials.substr(colon + 1));
    if (!user || !password) return Malformed("a bad %-escape in the credentials");
    a.user = std::move(*user);
    a.password = std::move(*password);
  }
  std::string_view host_port = rest;
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host_port = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view host = host_port;
  std::string_view after_host;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:6380"
  // gives host "::1" and leaves ":6380".
  bool ipv6 = host_port.starts_with('[');
  if (ipv6) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Malformed("an unclosed '['");
    host = host_port.substr(1, close - 1);
    after_host = host_port.substr(close + 1);
  } else if (std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    after_host = host_port.substr(colon);
  }
  if (!HostChars(host, ipv6)) return Malformed("no host, or a character no host name has");
  a.host = std::string(host);
  if (!after_host.empty()) {
    // Text after ']' that doesn't start with ':' is refused here, and so is a ':' with no digits
    // after it.
    std::optional<int> port =
        after_host.front() == ':' ? Number(after_host.substr(1), 1, 65535) : std::nullopt;
    if (!port) return Malformed("the port is not a number in 1..65535");
    a.port = *port;
  }
  // A lone trailing '/' reads the same as no path, so the default database stays.
  if (!path.empty()) {
    std::optional<int> db = Number(path, 0, kMaxRedisDb);
    if (!db) return Malformed("the database is not a number in 0..1000");
    a.db = *db;
  }
  return a;
}

// Works on text that ParseRedisUrl would refuse as well, since it needs neither the scheme nor a
// valid host. Text without an '@' comes back unchanged.
std::string RedactRedisUrl(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The last '@', as in ParseRedisUrl, so a password holding an unescaped '@' is masked whole.
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.substr(start, at - start).find(':');
  std::size_t keep = colon == std::string_view::npos ? start : start + colon + 1;
  return std::string(url.substr(0, keep)) + "***" + std::string(url.substr(at));
}

}  // namespace trawlmate::global_var

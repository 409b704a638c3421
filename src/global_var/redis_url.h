// Where a Redis server is, written as redis://[[user]:password@]host[:port][/db]. The parsing sits
// here, below the client layer, so that the settings can refuse a malformed URL at start; the
// client layer (client/redis.h) connects to what it describes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate::global_var {

struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;
};

inline constexpr std::size_t kMaxRedisUrlLength = 4096;
inline constexpr int kMaxRedisDb = 1000;

// The address a URL names. Anything else than the form above fails as ErrorKind::kMalformed, with
// a message that never repeats the URL (it may hold a password). User and password may carry
// %XX escapes; an IPv6 host is written in brackets.
Result<RedisAddress> ParseRedisUrl(std::string_view url);

// The URL with its password (or, without a ':' in the credentials, the whole credentials)
// replaced by "***", for logs and error messages; works on malformed URLs too.
std::string RedactRedisUrl(std::string_view url);

}  // namespace trawlmate::global_var

// A minimal blocking HTTP/1.1 client for tests: one request per connection to 127.0.0.1, the
// answer read to its end. Enough to talk to the service and the test servers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trawlmate::testing {

struct HttpAnswer {
  int status = 0;  // 0 when the request failed; `error` says why
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header (case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// `raw_target` is sent as is (no encoding), so tests can send "../" and "%2e%2e" paths.
HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& raw_target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", int timeout_ms = 10000);
inline HttpAnswer HttpGet(uint16_t port, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

// A TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int ConnectLoopback(uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// Percent-encodes everything but the unreserved characters, for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace trawlmate::testing

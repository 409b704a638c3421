// The cross-origin policy as a server middleware. Requests without an Origin header, or whose
// Origin is the server's own address (http:// or https:// plus the Host header), pass untouched.
// Others get the allow headers; a preflight (OPTIONS) is answered at once with 204.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/http.h"

namespace trawlmate::http {

struct CorsConfig {
  // Every origin is allowed and answered with "*".
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "PATCH"};
  std::vector<std::string> allow_headers = {"Origin"};
  bool allow_credentials = true;
  std::vector<std::string> expose_headers = {"Content-Length"};
  std::chrono::seconds max_age = std::chrono::hours(12);
};

Middleware Cors(CorsConfig config = {});

}  // namespace trawlmate::http

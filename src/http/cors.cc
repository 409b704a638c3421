/*
 * Turns a cross-origin configuration into two fixed header lists, one for preflights and one for
 * other requests, and returns a closure that owns both. For each request the closure either leaves
 * the answer alone, appends a list and lets routing go on, or ends the request itself.
 */
#include "http/cors.h"

#include <memory>

namespace trawlmate::http {

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

Middleware Cors(CorsConfig config) {
  // Header sets are built once; a request only copies them.
  std::vector<HeaderField> normal, preflight;
  if (config.allow_credentials) {
    normal.push_back({"Access-Control-Allow-Credentials", "true"});
    preflight.push_back({"Access-Control-Allow-Credentials", "true"});
  }
  if (!config.expose_headers.empty()) {
    normal.push_back({"Access-Control-Expose-Headers", Join(config.expose_headers)});
  }
  normal.push_back({"Access-Control-Allow-Origin", "*"});
  if (!config.allow_methods.empty()) {
    preflight.push_back({"Access-Control-Allow-Methods", Join(config.allow_methods)});
  }
  if (!config.allow_headers.empty()) {
    preflight.push_back({"Access-Control-Allow-Headers", Join(config.allow_headers)});
  }
  // Twelve hours are sent as 43200. Zero or less leaves the header out, and the browser then
  // applies its own default.
  if (config.max_age.count() > 0) {
    preflight.push_back({"Access-Control-Max-Age", std::to_string(config.max_age.count())});
  }
  preflight.push_back({"Access-Control-Allow-Origin", "*"});

  return [normal = std::move(normal), preflight = std::move(preflight)](const Request& req,
                                                                         Response& out) {
    std::string_view origin = req.Header("Origin");
    if (origin.empty()) return false;
    std::string_view host = req.Header("Host");
    if (!host.empty()) {
      if ((origin.starts_with("http://") && origin.substr(7) == host) ||
          (origin.starts_with("https://") && origin.substr(8) == host)) {
        return false;
      }
    }
    // The method alone decides, so an OPTIONS route never runs for a request that gets this far.
    if (req.method() == "OPTIONS") {
      out.status = 204;
      out.headers.insert(out.headers.end(), preflight.begin(), preflight.end());
      out.body.clear();
      return true;
    }
    out.headers.insert(out.headers.end(), normal.begin(), normal.end());
    return false;
  };
}

}  // namespace trawlmate::http

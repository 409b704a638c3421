// Access control of a listener by one shared secret, as a server middleware. A request passes when
// its path is open, or when it carries the token as "Authorization: Bearer <token>"; a WebSocket
// handshake may carry it as the query parameter "token" instead, since browsers cannot set
// headers on one. Any other request is answered 401 with a plain text before routing, so no
// route, WebSocket take-over included, runs for it. Tokens are compared in constant time and
// never logged.
//
// A CORS preflight carries no credentials: put the CORS middleware first (Chain) so that it
// answers those.
#pragma once

#include <string>
#include <vector>

#include "http/http.h"

namespace trawlmate::http {

struct AccessConfig {
  std::string token;                       // must not be empty
  std::vector<std::string> open_paths;     // exact cleaned paths ("/ping")
  std::vector<std::string> open_prefixes;  // path prefixes ("/assets/")
};

Middleware RequireToken(AccessConfig config);

// The middlewares in order: the first that answers ends the chain; headers any of them put in the
// answer stay.
Middleware Chain(std::vector<Middleware> middlewares);

}  // namespace trawlmate::http

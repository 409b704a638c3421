// The routes of the crawling API on the main server. The run routes are blocking routes: the
// synchronous ones hold their request for the whole run.
#pragma once

#include "http/http.h"

namespace trawlmate::biz::router::trawlmate {

void Register(http::Server& server);

}  // namespace trawlmate::biz::router::trawlmate

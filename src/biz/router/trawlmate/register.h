// The routes of the crawling API on the main server. The run routes are blocking routes: the
// synchronous ones hold their request for the whole run.
#pragma once

#include "http/http.h"
#include "spider_engine/task/engine.h"

namespace trawlmate::biz::router::trawlmate {

// The run routes make runs of `engine`, which outlives the server.
void Register(http::Server& server, const spider_engine::task::Engine& engine);

}  // namespace trawlmate::biz::router::trawlmate

/*
 * Puts the API routes on the server, then the shell and dashboard routes, handing the same engine
 * to both steps.
 */
#include "router.h"

#include "biz/router/trawlmate/register.h"

namespace trawlmate {

void Register(http::Server& server, const spider_engine::task::Engine& engine) {
  GeneratedRegister(server, engine);
  CustomizedRegister(server, engine);
}

void GeneratedRegister(http::Server& server, const spider_engine::task::Engine& engine) {
  biz::router::trawlmate::Register(server, engine);
}

}  // namespace trawlmate

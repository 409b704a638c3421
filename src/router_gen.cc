#include "router.h"

#include "biz/router/trawlmate/register.h"

namespace trawlmate {

void Register(http::Server& server) {
  GeneratedRegister(server);
  CustomizedRegister(server);
}

void GeneratedRegister(http::Server& server) { biz::router::trawlmate::Register(server); }

}  // namespace trawlmate

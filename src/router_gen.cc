#include "router.h"

namespace trawlmate {

void Register(http::Server& server) {
  GeneratedRegister(server);
  CustomizedRegister(server);
}

void GeneratedRegister(http::Server& /*server*/) {
  // The API routes are registered here, ahead of the shell routes.
}

}  // namespace trawlmate

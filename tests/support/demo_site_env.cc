/*
 * Starts the demo site as a child process, polls its port until it answers, and stops only a child
 * it started itself.
 */
#include "support/demo_site_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "demo_site.h"

namespace trawlmate::testing {

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void DemoSiteEnv::SetUp() {
  const int port = demo_site::kDefaultPort;
  if (Listening(port)) return;
  pid_ = ::fork();
  // The child replaces itself with the site; if exec fails it exits at once instead of running on
  // as a second copy of the tests.
  if (pid_ == 0) {
    ::unsetenv(demo_site::kPortEnv);
    ::execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 500 tries with 10 ms pauses, about 5 seconds in all.
  for (int i = 0; i < 500 && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Listening(port)) << "the demo site did not start";
}

void DemoSiteEnv::TearDown() {
  // pid_ is still -1 when a running site was reused, so that one is left alone.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace trawlmate::testing

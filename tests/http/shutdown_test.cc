// Destroying a server while its blocking handlers finish. The server's wait for its handlers ends
// on a condition variable inside the object being destroyed, so a handler that signals after
// letting go of the lock may touch freed memory. AddressSanitizer does not look inside the C
// library, so this binary routes every condition-variable signal through a check that reads the
// variable from instrumented code first: a signal on freed memory is reported with both stacks.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.h"
#include "support/http_client.h"

namespace {

using CondFn = int (*)(pthread_cond_t*);

// Lets other threads run first, as a busy machine would, then touches the variable.
void CheckLive(pthread_cond_t* cond) {
  ::sched_yield();
  (void)*reinterpret_cast<volatile const char*>(cond);
}

CondFn Next(const char* name) {
  auto fn = reinterpret_cast<CondFn>(::dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();
  return fn;
}

}  // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t* cond) {
  static CondFn next = Next("pthread_cond_broadcast");
  CheckLive(cond);
  return next(cond);
}

extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
  static CondFn next = Next("pthread_cond_signal");
  CheckLive(cond);
  return next(cond);
}

namespace trawlmate::http {
namespace {

int SendRequest(uint16_t port, const std::string& target) {
  int fd = testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(ServerShutdown, DestroyedWhileBlockingHandlersFinish) {
  constexpr int kHandlers = 4;
  for (int round = 0; round < 100; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;

    ServerOptions opts;
    opts.io_threads = 1;
    opts.shutdown_wait = std::chrono::milliseconds(0);
    auto server = std::make_unique<Server>(opts);
    server->GetBlocking("/wait", [&](Request&) {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return Response::Text(200, "done");
    });
    ASSERT_TRUE(server->Listen("127.0.0.1", 0).ok());
    server->Start();
    std::vector<int> fds;
    for (int i = 0; i < kHandlers; ++i) fds.push_back(SendRequest(server->port(), "/wait"));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered == kHandlers; });
    }
    // The handlers end while the destructor waits for them.
    std::thread opener([&] {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    });
    server.reset();
    opener.join();
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
}  // namespace trawlmate::http

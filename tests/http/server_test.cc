// The server on a loopback port: blocking routes beside inline ones, the middleware slot, the
// not-found answer, aborting handlers, body limits and the WebSocket take-over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/metrics.h"
#include "http/http.h"
#include "support/http_client.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"

namespace trawlmate::http {
namespace {

using trawlmate::testing::HttpGet;
using trawlmate::testing::HttpRequest;

// A one-way latch: once opened it stays open, so a wait that comes after Open returns at once. The
// tests use it to hold a handler in place until they have checked what the server does meanwhile.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock l(mu_);
    // The predicate covers both a spurious wake-up and an Open that ran before this wait began; a
    // bare wait would miss that notification and block for good.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Response Pong(Request&) { return Response::Json(200, {{"message", "pong"}}); }

// The pings are sent only once the handler has set entered, and the run request is shown to be
// still pending after them, so they were answered during the wait and not after it.
TEST(Server, PingAnswersWhileABlockingHandlerWaits) {
  ServerOptions opts;
  opts.io_threads = 1;  // with one I/O thread an inline wait would stall everything
  Server server(opts);
  Gate gate;
  // Atomic because the handler sets it while the test's own thread polls it.
  std::atomic<bool> entered{false};
  server.Get("/ping", Pong);
  server.GetBlocking("/run", [&](Request& req) {
    entered = true;
    gate.WaitOpen();
    return Response::Text(200, "done " + req.Query("id").value_or(""));
  });
  // Port 0 lets the kernel pick a free port, so tests do not collide; server.port() tells the
  // clients which one it was.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  // The request needs a thread of its own, since HttpGet returns only with the answer and that
  // answer waits for the gate.
  auto run = std::async(std::launch::async, [&] { return HttpGet(server.port(), "/run?id=7"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    auto ping = HttpGet(server.port(), "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"message":"pong"})");
  }
  // A zero wait only asks for the state: timeout means that no answer has come yet.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The gate has to open before run.get(), which would otherwise wait for a handler that cannot
  // finish.
  gate.Open();
  auto answer = run.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done 7");
}

TEST(Server, MiddlewareNotFoundAbortsAndBodies) {
  ServerOptions opts;
  opts.body_limit = 64;
  Server server(opts);
  // Returning true ends the request with what is in out; returning false lets routing go on.
  // Headers put in out are kept either way, which is why X-Seen is expected on the routed answer
  // and on the 404 alike.
  server.Use([](const Request& req, Response& out) {
    out.headers.push_back({"X-Seen", req.path()});
    if (req.method() == "OPTIONS") {
      out.status = 204;
      return true;
    }
    return false;
  });
  server.Get("/ping", Pong);
  server.Post("/echo", [](Request& req) {
    // Joining the content type and the body lets one comparison check that both reached the
    // handler.
    return Response::Data(201, "application/octet-stream", req.ContentType() + ":" + req.body());
  });
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a handler.
  server.Get("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  uint16_t port = server.port();

  auto ping = HttpGet(port, "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.Header("X-Seen"), "/ping");
  // The body {"message":"pong"} is 18 bytes long.
  EXPECT_EQ(ping.Header("Content-Length"), "18");

  auto missing = HttpGet(port, "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("X-Seen"), "/nowhere");

  // A known path with an unregistered method gets the same 404 as an unknown path, not a 405.
  auto wrong_method = HttpRequest(port, "DELETE", "/ping");
  EXPECT_EQ(wrong_method.status, 404);

  // No route exists for this path, so the 204 can come only from the middleware, which runs before
  // the route lookup has its say.
  auto pre = HttpRequest(port, "OPTIONS", "/anything");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_FALSE(pre.HasHeader("Content-Length"));

  auto echo = HttpRequest(port, "POST", "/echo", {{"Content-Type", "application/json"}}, R"({"a":1})");
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, R"(application/json:{"a":1})");

  // One byte over the limit of 64 set above, the smallest body that must be refused.
  auto big = HttpRequest(port, "POST", "/echo", {}, std::string(65, 'x'));
  EXPECT_EQ(big.status, 413);

  auto boom = HttpGet(port, "/boom");
  EXPECT_EQ(boom.status, 500);
  // The server goes on after an aborting handler.
  EXPECT_EQ(HttpGet(port, "/ping").status, 200);
}

TEST(Server, KeepAliveConnectionServesRequestsInTurn) {
  Server server;
  server.Get("/ping", Pong);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  // A raw socket puts several requests on one connection and sends them in one piece, before any
  // answer has been read.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two pipelined requests, then one that asks to close.
  std::string reqs =
      "GET /ping HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test binary.
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reqs.size()));
  std::string all;
  char buf[4096];
  // Collects bytes until the server closes the connection, which only the last request asks for.
  // The poll allows 5 seconds of silence, so a server that keeps the connection open fails the
  // test and does not hang it.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << "the server did not close after Connection: close";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Each search starts at the previous hit, so the answers must come in request order: 200, 404,
  // 200. If one is missing, its npos makes the later searches fail as well.
  size_t first = all.find("HTTP/1.1 200 OK");
  size_t second = all.find("HTTP/1.1 404 Not Found", first);
  size_t third = all.find("HTTP/1.1 200 OK", second);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_NE(third, std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close", third), std::string::npos) << all;
}

TEST(Server, ListenReportsATakenPort) {
  Server first;
  // Listening alone takes the port; the first server is never started.
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
  Server second;
  Error err = second.Listen("127.0.0.1", first.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
}

TEST(Server, StopEndsServingFromCode) {
  Server server;
  server.Get("/ping", Pong);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  ASSERT_EQ(HttpGet(server.port(), "/ping").status, 200);
  // Wait blocks, so it gets its own thread. Stop may run before or after that thread reaches Wait,
  // and Wait has to return in both cases or the join hangs.
  std::thread waiter([&] { server.Wait(); });
  server.Stop();
  waiter.join();
  EXPECT_EQ(HttpGet(server.port(), "/ping").status, 0);
}

// While the process has no descriptor left, accepting a waiting connection fails at once, again
// and again: the server pauses between attempts (so it does not spin), says so once for the whole
// burst, and serves the connection once descriptors are free again.
TEST(Server, AcceptFailuresPauseAndAreLoggedOncePerBurst) {
  utils::clock::SetTimeScaleForTest(1.0);
  ServerOptions opts;
  opts.io_threads = 1;
  Server server(opts);
  server.Get("/ping", Pong);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  auto& failures = client::metrics::Global().HttpAcceptErrors();
  // The counter is shared by the whole process, so only its growth from here on counts.
  const double before = failures.Value();

  // Made while descriptors are still free; it needs none to connect.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  // Every descriptor the process may have is taken: a low limit just above those open now.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is one above the highest descriptor number allowed: with 12 as the highest open one
  // it becomes 44, and numbers up to 43 can still be used. A limit this close keeps the filling
  // loop short, and min keeps it from rising above the present one. The hard limit is left as it
  // was, so the saved value can be restored later.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(highest) + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // A new descriptor takes the lowest free number, so the loop also fills the gaps between those
  // already open. It stops at the first failure, and the errno check makes sure that the limit was
  // the cause.
  for (int t; (t = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(t);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Taken before connecting, so that the measured burst covers every failed attempt and the bound
  // on their number holds.
  const auto connected = std::chrono::steady_clock::now();
  // The kernel completes the connection from the listen backlog, so this succeeds although the
  // server cannot accept it yet.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A few failed attempts in a row (the limit is reached only when they never come).
  const auto give_up = connected + std::chrono::seconds(60);
  while (failures.Value() - before < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read before the end time. The other way round, a failure could be counted that falls outside
  // the measured time.
  const double failed = failures.Value() - before;
  const auto burst = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(failed, 3);

  // Descriptors and limit are given back before the log is read and the request is sent, since
  // both may need new descriptors.
  for (int t : taken) ::close(t);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Each attempt but the last was followed by a whole pause before the next one.
  const auto pause = utils::clock::Scaled(utils::clock::waits::kAcceptErrorPause);
  // With a pause of 100 ms and a burst of 250 ms, attempts fit at 0, 100 and 200 ms, so at most
  // three. A server that spins would fail far more often.
  EXPECT_LE(failed, 1 + static_cast<double>(burst / pause)) << "in " << burst.count() << "ns";
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("[http.Server] accept", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find(std::strerror(EMFILE)), std::string::npos) << log;

  // The waiting connection is served once descriptors are free.
  const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  // Has no time limit of its own: it ends when the server closes the connection, as the request's
  // Connection: close asks.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"message":"pong"})"), std::string::npos) << answer;
}

// A raw WebSocket client: enough to handshake, read unmasked server frames and send a close.
class WsClient {
 public:
  explicit WsClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept for connected(), since a constructor has no return value to report a failure with.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~WsClient() { ::close(fd_); }

  // The status line and headers of the handshake answer.
  std::string Handshake(const std::string& path) {
    // The key is fixed, so the accept value the server must derive from it is known in advance and
    // can be compared as a constant.
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: http://elsewhere.test\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // Read one byte at a time, because the server may send a frame right behind the headers and a
    // larger read would swallow its start. On a time-out or a close, what has arrived so far is
    // returned.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && Read(&c, 1)) head += c;
    return head;
  }
  // One frame: opcode and payload (payloads under 126 bytes).
  std::pair<int, std::string> Frame() {
    unsigned char h[2];
    if (!Read(reinterpret_cast<char*>(h), 2)) return {-1, ""};
    // The low seven bits hold the length; 126 and 127 would announce a longer length field, which
    // is not read here. The bytes 0x81 0x02 followed by "hi" give {1, "hi"}. A failed read gives
    // -1, which no opcode can be.
    std::string payload(h[1] & 0x7f, '\0');
    if (!payload.empty() && !Read(payload.data(), payload.size())) return {-1, ""};
    return {h[0] & 0x0f, payload};
  }
  // Client frames must be masked, so each payload byte is XORed with the mask byte at its place.
  // Code 1000 is 0x03e8, high byte first, and goes out as 0x02 0xea.
  void SendClose() {
    // FIN + close, masked, code 1000.
    unsigned char f[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2};
    ::send(fd_, f, sizeof f, MSG_NOSIGNAL);
  }
  bool connected() const { return connected_; }

 private:
  // Fills exactly n bytes or returns false, on a close, an error or 5 seconds of silence. That
  // limit starts anew for each piece received, and a failed read may leave part of the buffer
  // written.
  bool Read(char* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

TEST(Server, BlockingHandlersBeyondTheBoundAreRefused) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.blocking_threads = 2;
  Server server(opts);
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  Gate gate;
  server.Get("/ping", Pong);
  server.GetBlocking("/run", [&](Request&) {
    {
      // The lock ends with this block, before the gate wait. Held across it, it would keep the
      // second handler from entering and the count would never reach 2.
      std::lock_guard lock(mu);
      ++entered;
      cv.notify_all();
    }
    gate.WaitOpen();
    return Response::Text(200, "done");
  });
  // Opened while both blocking places are taken, so this route shows that WebSocket handlers do
  // not use up those places.
  server.GetWebSocket("/feed", [&](Request&, Upgrade& up) {
    auto ws = up.Accept();
    // The client below checks that the frame arrives.
    if (ws.ok()) (void)ws.value->SendText("hello");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  uint16_t port = server.port();

  auto first = std::async(std::launch::async, [&] { return HttpGet(port, "/run"); });
  auto second = std::async(std::launch::async, [&] { return HttpGet(port, "/run"); });
  {
    std::unique_lock lock(mu);
    // Only when both handlers are inside is the bound reached for certain; an earlier third
    // request could take a free place.
    cv.wait(lock, [&] { return entered == 2; });
  }
  // Both places are taken: one more is refused at once, everything else is served.
  auto third = HttpGet(port, "/run");
  // The gate is still closed, so a request queued behind the others would leave this call waiting.
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "Service Unavailable");
  EXPECT_EQ(HttpGet(port, "/ping").status, 200);
  EXPECT_EQ(HttpGet(port, "/nowhere").status, 404);
  {
    WsClient client(port);
    std::string head = client.Handshake("/feed");
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_EQ(client.Frame(), std::make_pair(1, std::string("hello")));
  }

  gate.Open();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // The places are free again.
  EXPECT_EQ(HttpGet(port, "/run").status, 200);
}

TEST(Server, WebSocketRouteTakesTheConnectionOver) {
  Server server;
  server.Get("/ping", Pong);
  std::promise<Error> after_close;
  Gate client_closed;
  server.GetWebSocket("/feed", [&](Request& req, Upgrade& up) {
    auto ws = up.Accept();
    if (ws.err) return;
    EXPECT_EQ(req.path(), "/feed");
    EXPECT_TRUE(ws.value->SendText("hello").ok());
    EXPECT_TRUE(ws.value->SendText(R"({"heart":"heart"})").ok());
    client_closed.WaitOpen();
    // The peer's close was answered by the server's reader; a send now fails.
    Error err;
    // A few sends may still succeed before the close takes effect, so the handler repeats until
    // one fails; the promise then carries that error to the test.
    while (!err) {
      err = ws.value->SendText("late");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    after_close.set_value(err);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  WsClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::string head = client.Handshake("/feed");
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_EQ(client.Frame(), std::make_pair(1, std::string("hello")));
  EXPECT_EQ(client.Frame(), std::make_pair(1, std::string(R"({"heart":"heart"})")));
  client.SendClose();
  EXPECT_EQ(client.Frame().first, 8);  // the server's close reply
  // Opened only after the close reply was read, so that no "late" frame can arrive in its place.
  client_closed.Open();
  EXPECT_TRUE(after_close.get_future().get());

  // Plain GET on the WebSocket route: 400, and the server serves on.
  EXPECT_EQ(HttpGet(server.port(), "/feed").status, 400);
  EXPECT_EQ(HttpGet(server.port(), "/ping").status, 200);
}

// The cap counts open WebSocket connections: one more upgrade is answered 503 before the
// handshake, and the place is free again once a connection has ended.
TEST(Server, WebSocketsBeyondTheCapAreRefusedBeforeTheUpgrade) {
  ServerOptions opts;
  opts.max_websockets = 2;
  Server server(opts);
  std::mutex mu;
  std::condition_variable cv;
  // Shared ownership kept here holds the connections' objects beyond the handler, which returns
  // right after queueing its frame.
  std::vector<std::shared_ptr<WebSocket>> open;
  int ended = 0;
  WebSocketOptions inline_route;
  inline_route.mode = WebSocketOptions::Mode::kInline;
  server.Get("/ping", Pong);
  server.GetWebSocket(
      "/feed",
      [&](Request&, Upgrade& up) {
        auto ws = up.Accept();
        if (ws.err) return;
        // Each client checks that the frame arrives.
        (void)ws.value->Queue(std::make_shared<const std::string>("hi"));
        ws.value->OnClosed([&] {
          std::lock_guard lock(mu);
          ++ended;
          cv.notify_all();
        });
        std::lock_guard lock(mu);
        open.push_back(ws.value);
      },
      inline_route);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  // Held by pointer so that it can be destroyed, and its socket closed, in the middle of the test.
  auto first = std::make_unique<WsClient>(server.port());
  WsClient second(server.port());
  EXPECT_EQ(first->Handshake("/feed").rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(second.Handshake("/feed").rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(first->Frame(), std::make_pair(1, std::string("hi")));
  EXPECT_EQ(second.Frame(), std::make_pair(1, std::string("hi")));
  {
    WsClient third(server.port());
    std::string head = third.Handshake("/feed");
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
  }
  EXPECT_EQ(HttpGet(server.port(), "/ping").status, 200);

  first->SendClose();
  EXPECT_EQ(first->Frame().first, 8);
  first.reset();
  {
    std::unique_lock lock(mu);
    // Without this wait the fourth upgrade could arrive while the first connection still counts,
    // and be answered 503.
    cv.wait(lock, [&] { return ended == 1; });
  }
  WsClient fourth(server.port());
  EXPECT_EQ(fourth.Handshake("/feed").rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(fourth.Frame(), std::make_pair(1, std::string("hi")));
  // Must come before the lock below, because the OnClosed callbacks take the same mutex. They also
  // use locals declared after the server, which are destroyed before it, so the connections have
  // to end here.
  server.Stop();
  std::lock_guard lock(mu);
  // The first, second and fourth connections; the third was refused and never registered a
  // callback.
  EXPECT_EQ(ended, 3);  // a stop ends the connections and tells their owners
}

TEST(Server, StopReleasesWebSocketSenders) {
  Server server;
  std::promise<void> accepted;
  std::promise<Error> ended;
  server.GetWebSocket("/feed", [&](Request&, Upgrade& up) {
    auto ws = up.Accept();
    accepted.set_value();
    Error err;
    // Only a failed send ends this loop, so the handler gets out only if Stop makes sending fail.
    while (!err) {
      err = ws.value->SendText("tick");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended.set_value(err);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();
  WsClient client(server.port());
  client.Handshake("/feed");
  // Makes sure that the upgrade has happened before Stop, so the stop meets a handler that is
  // already sending or about to.
  accepted.get_future().wait();
  server.Stop();
  EXPECT_TRUE(ended.get_future().get());
}

}  // namespace
}  // namespace trawlmate::http

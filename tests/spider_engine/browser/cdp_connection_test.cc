// The DevTools connection's WebSocket client against Beast's WebSocket server as the peer: frames
// of every size, fragmented messages, pings, the peer's close, protocol errors and a handshake
// that does not upgrade.
#include "spider_engine/browser/cdp_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace trawlmate;
using namespace trawlmate::spider_engine::browser;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Socket = websocket::stream<tcp::socket>;

// Accepts one connection on a loopback port and runs `serve` on it in a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(tcp::socket&)> serve)
      : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket sock(ioc_);
      acceptor_.accept(sock);
      try {
        serve(sock);
      } catch (const std::exception&) {
        // The client went away first.
      }
    });
  }
  ~Peer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/devtools/browser/x";
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Answers each command with its method and params echoed; "Big" with a 3 MB text in one frame,
// "Fragmented" in frames of 1000 bytes, "Fails" with a protocol error; "Event" sends an event
// first, "Later" 20 ms after its answer; "Ping" pings before answering; "Hold" is answered only
// after the next command's answer; "Close" closes the WebSocket.
void EchoServer(tcp::socket& raw) {
  Socket ws(std::move(raw));
  ws.accept();
  Value held;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf);
    Value cmd = Value::parse(beast::buffers_to_string(buf.data()));
    std::string method = cmd["method"];
    Value reply{{"id", cmd["id"]}};
    if (method == "Hold") {
      held = {{"id", cmd["id"]}, {"result", {{"method", method}}}};
      continue;
    }
    if (method == "Close") {
      ws.close(websocket::close_code::going_away);
      beast::flat_buffer rest;
      beast::error_code ec;
      ws.read(rest, ec);  // the client's answer to the close
      return;
    }
    if (method == "Fails") {
      reply["error"] = {{"code", -32000}, {"message", "No node"}, {"data", "detail"}};
    } else if (method == "Big" || method == "Fragmented") {
      reply["result"] = {{"text", std::string(3 << 20, 'x')}};
    } else {
      reply["result"] = {{"method", method}, {"params", cmd.value("params", Value())}};
    }
    if (method == "Event") {
      ws.write(net::buffer(Value{
          {"method", "Page.loadEventFired"},
          {"params", {{"n", 1}}},
          {"sessionId", "S"}}.dump()));
    }
    if (method == "Ping") ws.ping({});
    ws.auto_fragment(method == "Fragmented");
    ws.write_buffer_bytes(method == "Fragmented" ? 1000 : 4096);
    ws.write(net::buffer(reply.dump()));
    if (!held.is_null()) {
      ws.write(net::buffer(held.dump()));
      held = nullptr;
    }
    if (method == "Later") {
      std::this_thread::sleep_for(20ms);
      Value event{{"method", "Page.frameNavigated"}, {"params", Value::object()}};
      ws.write(net::buffer(event.dump()));
    }
  }
}

}  // namespace

TEST(CdpConnection, RoundTripsOfEverySizeEventsAndErrors) {
  std::mutex mu;
  std::vector<std::string> seen;  // events heard; outlives the connection
  Peer peer(EchoServer);
  auto conn = CdpConnection::Dial(peer.url(),
                                  utils::Context::WithTimeout(utils::Context::Background(), 10s));
  ASSERT_FALSE(conn.err) << conn.err.message();
  auto ctx = utils::Context::WithTimeout(utils::Context::Background(), 20s);

  // Payload lengths on both sides of the 7-bit and 16-bit length forms.
  for (size_t size : {0, 10, 125, 126, 65535, 65536, 200000}) {
    auto r = conn.value->Call(ctx, "Echo", Value{{"s", std::string(size, 'a')}});
    ASSERT_FALSE(r.err) << size << ": " << r.err.message();
    EXPECT_EQ(r.value["params"]["s"].get<std::string>().size(), size);
  }
  for (const char* method : {"Big", "Fragmented"}) {
    auto r = conn.value->Call(ctx, method);
    ASSERT_FALSE(r.err) << method << ": " << r.err.message();
    EXPECT_EQ(r.value["text"].get<std::string>().size(), 3u << 20) << method;
  }

  conn.value->AddListener({"Page.loadEventFired", "Trawlmate.connectionClosed"},
                          [&](const CdpEvent& ev) {
                            std::lock_guard lock(mu);
                            seen.push_back(std::string(ev.method) + "/" +
                                           std::string(ev.session_id) + "/" + ev.params.dump());
                          });
  ASSERT_FALSE(conn.value->Call(ctx, "Event").err);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);  // delivered before the reply that followed it
    EXPECT_EQ(seen[0], "Page.loadEventFired/S/{\"n\":1}");
  }
  // An event the listener does not name passes it by.
  ASSERT_FALSE(conn.value->Call(ctx, "Later").err);
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(conn.value->Call(ctx, "Echo").err);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 1u);
  }

  auto pinged = conn.value->Call(ctx, "Ping");
  EXPECT_FALSE(pinged.err) << pinged.err.message();

  auto failed = conn.value->Call(ctx, "Fails");
  EXPECT_EQ(failed.err.message(), "No node (-32000): detail");

  // Pipelined commands each get their own reply.
  auto a = conn.value->Send("A");
  auto b = conn.value->Send("B");
  EXPECT_EQ(conn.value->Await(ctx, b).value["method"], "B");
  EXPECT_EQ(conn.value->Await(ctx, a).value["method"], "A");

  // The peer's close fails the command in flight and every later one.
  auto closed = conn.value->Call(ctx, "Close");
  EXPECT_EQ(closed.err.message(), "websocket closed: closed by the browser");
  EXPECT_TRUE(conn.value->Closed());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back(), "Trawlmate.connectionClosed//{}");
  }
  EXPECT_EQ(conn.value->Call(ctx, "Echo").err.message(), "websocket closed: closed by the browser");
}

// There is no reader thread: whoever waits reads for everyone.
TEST(CdpConnection, WaitingThreadsReadForEachOther) {
  Peer peer(EchoServer);
  auto conn = CdpConnection::Dial(peer.url(), nullptr);
  ASSERT_FALSE(conn.err) << conn.err.message();
  CdpConnection& c = *conn.value;
  auto ctx = utils::Context::WithTimeout(utils::Context::Background(), 20s);
  auto wait_until = [&](const std::function<bool()>& done) {
    while (!done() && !ctx->Done()) c.WaitEvents(ctx, utils::clock::SteadyNow() + 10s);
  };

  // An event that comes while nobody waits is let in by the next wait.
  std::atomic<int> events{0};
  c.AddListener({"Page.frameNavigated"}, [&](const CdpEvent&) { ++events; });
  ASSERT_FALSE(c.Call(ctx, "Later").err);
  wait_until([&] { return events == 1; });
  EXPECT_EQ(events, 1);

  // A reply that another waiting thread reads reaches its caller.
  auto held = c.Send("Hold");
  std::thread other([&] {
    auto r = c.Await(ctx, held);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value["method"], "Hold");
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.Call(ctx, "Echo").value["method"], "Echo");
  other.join();

  // A context cancelled elsewhere ends the wait of the thread reading for everyone.
  auto cancel = utils::Context::WithCancel(ctx);
  cancel->OnDone([&] { c.Interrupt(); });
  auto never = c.Send("Hold");
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel->Cancel();
  });
  EXPECT_EQ(c.Await(cancel, never).err.message(), utils::kContextCanceled);
  canceller.join();

  // A listener may close its own connection.
  c.AddListener({"Page.frameNavigated"}, [&](const CdpEvent&) { c.Close(); });
  ASSERT_FALSE(c.Call(ctx, "Later").err);
  wait_until([&] { return c.Closed(); });
  EXPECT_EQ(events, 2);
  EXPECT_EQ(c.Call(ctx, "Echo").err.message(), "websocket closed: connection closed");
}

TEST(CdpConnection, CloseFromOurSideEndsWaitingCalls) {
  Peer peer([](tcp::socket& raw) {
    Socket ws(std::move(raw));
    ws.accept();
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);  // never answers
    ws.read(buf, ec);
  });
  auto conn = CdpConnection::Dial(peer.url(), nullptr);
  ASSERT_FALSE(conn.err) << conn.err.message();
  auto pending = conn.value->Send("Never");
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn.value->Close();
  });
  auto r =
      conn.value->Await(utils::Context::WithTimeout(utils::Context::Background(), 10s), pending);
  closer.join();
  EXPECT_EQ(r.err.message(), "websocket closed: connection closed");
  conn.value->Close();  // a second close changes nothing
}

// A session whose target is gone fails its waiting and later commands at once; the browser's
// own commands and other sessions go on.
TEST(CdpConnection, FailedSessionEndsItsCommandsOnly) {
  Peer peer(EchoServer);
  auto conn = CdpConnection::Dial(peer.url(), nullptr);
  ASSERT_FALSE(conn.err) << conn.err.message();
  CdpConnection& c = *conn.value;
  auto ctx = utils::Context::WithTimeout(utils::Context::Background(), 20s);
  auto never = c.Send("Hold", Value::object(), "S");  // answered only after the next answer
  std::thread waiter([&] { EXPECT_EQ(c.Await(ctx, never).err.message(), "gone"); });
  c.FailSession("S", Error::Msg("gone"));
  waiter.join();
  c.FailSession("S", Error::Msg("gone again"));  // the first error stays
  EXPECT_EQ(c.SessionErr("S").message(), "gone");
  EXPECT_EQ(c.Call(ctx, "Echo", Value::object(), "S").err.message(), "gone");
  EXPECT_FALSE(c.SessionErr("T"));
  EXPECT_EQ(c.Call(ctx, "Echo", Value::object(), "T").value["method"], "Echo");
  EXPECT_EQ(c.Call(ctx, "Echo").value["method"], "Echo");
}

TEST(CdpConnection, DeadlineEndsTheWaitButNotTheConnection) {
  Peer peer([](tcp::socket& raw) {
    Socket ws(std::move(raw));
    ws.accept();
    beast::flat_buffer buf;
    ws.read(buf);  // "Slow": no answer
    buf.clear();
    ws.read(buf);
    Value cmd = Value::parse(beast::buffers_to_string(buf.data()));
    ws.write(net::buffer(Value{{"id", cmd["id"]}, {"result", Value::object()}}.dump()));
    beast::error_code ec;
    ws.read(buf, ec);
  });
  auto conn = CdpConnection::Dial(peer.url(), nullptr);
  ASSERT_FALSE(conn.err) << conn.err.message();
  auto r =
      conn.value->Call(utils::Context::WithTimeout(utils::Context::Background(), 50ms), "Slow");
  EXPECT_EQ(r.err.message(), utils::kDeadlineExceeded);
  EXPECT_FALSE(
      conn.value->Call(utils::Context::WithTimeout(utils::Context::Background(), 10s), "Fast").err);
}

TEST(CdpConnection, HandshakeErrors) {
  {
    // An HTTP server that does not upgrade.
    Peer peer([](tcp::socket& sock) {
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(sock, buf, req);
      beast::http::response<beast::http::string_body> res{beast::http::status::not_found, 11};
      res.body() = "no";
      res.prepare_payload();
      beast::http::write(sock, res);
    });
    auto conn = CdpConnection::Dial(peer.url(), nullptr);
    ASSERT_TRUE(conn.err);
    EXPECT_NE(conn.err.message().find("unexpected answer [HTTP/1.1 404 Not Found]"),
              std::string::npos)
        << conn.err.message();
  }
  {
    // An upgrade with the wrong accept key.
    Peer peer([](tcp::socket& sock) {
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(sock, buf, req);
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
      net::write(sock, net::buffer(answer));
    });
    auto conn = CdpConnection::Dial(peer.url(), nullptr);
    ASSERT_TRUE(conn.err);
    EXPECT_NE(conn.err.message().find("wrong Sec-WebSocket-Accept"), std::string::npos)
        << conn.err.message();
  }
  EXPECT_NE(CdpConnection::Dial("ws://10.0.0.1:9222/x", nullptr)
                .err.message()
                .find("not on the loopback"),
            std::string::npos);
  EXPECT_NE(
      CdpConnection::Dial("ws://127.0.0.1:99999/x", nullptr).err.message().find("bad endpoint"),
      std::string::npos);
}

// trawlmate_demo_site: serves the demo site on 127.0.0.1 (port 18088, or TRAWLMATE_DEMO_PORT).
// HTTP/1.1 with keep-alive, GET and HEAD only, one thread per connection.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "demo_site.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An idle kept-alive connection is closed after this long, so its thread ends.
constexpr int kIdleSeconds = 120;

// Owns the socket and answers one request after another until the client leaves, goes idle or asks
// to close. The buffer lives outside the loop because a read may already take in bytes of the next
// request. Socket reads and writes report through `ec`, so a dropped connection ends the loop
// instead of throwing.
void Serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    // Waits only when nothing is buffered; a request that has already arrived might not be
    // followed by further bytes. Timeout and poll error both end the connection.
    if (buffer.size() == 0) {
      pollfd idle{socket.native_handle(), POLLIN, 0};
      if (poll(&idle, 1, kIdleSeconds * 1000) <= 0) break;
    }
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.set(http::field::server, "trawlmate_demo_site");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "405 Method Not Allowed\n";
    } else {
      auto cookie = req.find(http::field::cookie);
      trawlmate::demo_site::Cookies cookies;
      if (cookie != req.end()) cookies = trawlmate::demo_site::ParseCookieHeader(cookie->value());
      trawlmate::demo_site::Response page = trawlmate::demo_site::Render(req.target(), cookies);
      res.result(static_cast<unsigned>(page.status));
      res.set(http::field::content_type, page.content_type);
      res.set(http::field::cache_control, "no-store");
      if (!page.set_cookie.empty()) res.set(http::field::set_cookie, page.set_cookie);
      res.body() = std::move(page.body);
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is filled in.
    res.prepare_payload();
    // HEAD gets the same headers as GET, length included; split mode makes the serializer stop
    // before the body.
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      sr.split(true);
      http::write_header(socket, sr, ec);
    } else {
      http::write(socket, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// Exits with 2 for an invalid port and 1 when setting up or accepting fails; otherwise it accepts
// connections without end.
int main() {
  int port = trawlmate::demo_site::kDefaultPort;
  if (const char* env = std::getenv(trawlmate::demo_site::kPortEnv); env != nullptr && *env != '\0') {
    port = std::atoi(env);
    // Text without a leading number becomes 0 in atoi and is refused here too.
    if (port <= 0 || port > 65535) {
      std::fprintf(stderr, "%s: invalid port [%s]\n", trawlmate::demo_site::kPortEnv, env);
      return 2;
    }
  }
  try {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    std::printf("demo site listening on http://127.0.0.1:%d/\n", port);
    // Piped output is block-buffered, so without the flush a process waiting for this line would
    // not see it.
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::thread(Serve, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo site: %s\n", e.what());
    return 1;
  }
}

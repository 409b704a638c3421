#include "dal/epub/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <openssl/ssl.h>

#include "dal/epub/book.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"

namespace trawlmate::dal::epub {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kMaxRedirects = 5;

struct Url {
  bool tls = false;
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

bool IsWebAddress(const std::string& a) { return a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0; }

Result<Url> ParseHttpUrl(const std::string& address) {
  Url u;
  u.tls = address.rfind("https://", 0) == 0;
  if (!u.tls && address.rfind("http://", 0) != 0) return Error::Fmt("unsupported address: {}", address);
  if (u.tls) u.port = "443";
  std::string rest = address.substr(u.tls ? 8 : 7);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.target = rest.substr(slash);
  if (u.target[0] != '/') u.target = "/" + u.target;
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error::Fmt("invalid address: {}", address);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return Error::Fmt("invalid address: {}", address);
  return u;
}

// A cover path comes from a crawled page and may name any file of this machine: only a regular
// file of at most kMaxCoverBytes that is a picture is read. The file is opened without waiting (a
// FIFO would wait for a writer) and checked on the opened descriptor, so what is checked is what
// is read.
Result<std::string> ReadLocalImage(std::string path) {
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::Fmt("open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Fmt("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error::Fmt("{}: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxCoverBytes) {
    return Error::Fmt("{}: larger than {} bytes", path, kMaxCoverBytes);
  }
  // The file may have grown since the check: the limit holds for what is read.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Fmt("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxCoverBytes) {
      return Error::Fmt("{}: larger than {} bytes", path, kMaxCoverBytes);
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (ImageMediaType(bytes).empty()) return Error::Fmt("{}: not a PNG, JPEG or GIF image", path);
  return bytes;
}

// Runs one asynchronous step to its end. Blocking calls would ignore the stream's time limit, so
// every step is asynchronous and the limit covers the whole exchange.
template <typename Start>
void RunStep(boost::asio::io_context& ioc, Start&& start) {
  beast::error_code result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  if (result) throw beast::system_error(result);
}

// One GET over a connected stream (plain or TLS).
template <typename Stream>
http::response<http::string_body> Exchange(boost::asio::io_context& ioc, Stream& stream, const Url& url,
                                           const std::string& hostHeader) {
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, hostHeader);
  req.set(http::field::user_agent, "trawlmate");
  req.set(http::field::accept, "image/*");
  RunStep(ioc, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxCoverBytes);
  // The header is read on its own: when a response's header and the start of its body are parsed
  // in one go, Beast (1.74) drops the error of a declared length above the limit and reserves
  // that length for the body.
  RunStep(ioc, [&](auto handler) {
    http::async_read_header(stream, buffer, parser, std::move(handler));
  });
  RunStep(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
  return parser.release();
}

http::response<http::string_body> Get(const Url& url, const std::string& hostHeader) {
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(url.host, url.port);
  if (!url.tls) {
    beast::tcp_stream stream(ioc);
    stream.expires_after(utils::clock::Scaled(utils::clock::waits::kEpubCoverFetchLimit));
    RunStep(ioc, [&](auto handler) { stream.async_connect(results, std::move(handler)); });
    auto res = Exchange(ioc, stream, url, hostHeader);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return res;
  }
  // Peers are verified against the system's certificate store and the host name.
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) ||
      !SSL_set1_host(stream.native_handle(), url.host.c_str())) {
    throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                boost::asio::error::get_ssl_category()));
  }
  beast::get_lowest_layer(stream).expires_after(utils::clock::Scaled(utils::clock::waits::kEpubCoverFetchLimit));
  RunStep(ioc, [&](auto handler) { beast::get_lowest_layer(stream).async_connect(results, std::move(handler)); });
  RunStep(ioc, [&](auto handler) { stream.async_handshake(boost::asio::ssl::stream_base::client, std::move(handler)); });
  auto res = Exchange(ioc, stream, url, hostHeader);
  beast::get_lowest_layer(stream).close();  // servers often close without a TLS goodbye
  return res;
}

}  // namespace

Result<std::string> FetchBytes(const std::string& address) {
  if (!IsWebAddress(address)) {
    if (address.find("://") != std::string::npos && address.rfind("file://", 0) != 0) {
      return Error::Fmt("unsupported address: {}", address);
    }
    return ReadLocalImage(address);
  }
  std::string current = address;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto url = ParseHttpUrl(current);
    if (!url.ok()) return url.err;
    std::string hostHeader = url.value.host;
    if (url.value.port != (url.value.tls ? "443" : "80")) hostHeader += ":" + url.value.port;
    try {
      auto res = Get(url.value, hostHeader);
      unsigned status = res.result_int();
      if (status >= 300 && status < 400 && res.find(http::field::location) != res.end()) {
        std::string loc(res[http::field::location]);
        if (IsWebAddress(loc)) {
          current = loc;
        } else if (!loc.empty() && loc[0] == '/') {
          current = (url.value.tls ? "https://" : "http://") + hostHeader + loc;
        } else {
          return Error::Fmt("unsupported redirect to {}", loc);
        }
        continue;
      }
      if (status != 200) return Error::Fmt("GET {}: status {}", current, status);
      return std::move(res.body());
    } catch (const std::exception& e) {
      return Error::Fmt("GET {}: {}", current, e.what());
    }
  }
  return Error::Fmt("GET {}: too many redirects", address);
}

}  // namespace trawlmate::dal::epub

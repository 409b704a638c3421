#include "dal/epub/fetch.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

namespace trawlmate::dal::epub {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr auto kFetchTimeLimit = std::chrono::seconds(30);
constexpr int kMaxRedirects = 5;
constexpr uint64_t kMaxBodyBytes = 64ull << 20;

struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

Result<Url> ParseHttpUrl(const std::string& address) {
  constexpr std::string_view kScheme = "http://";
  if (address.rfind(kScheme, 0) != 0) return Error::Fmt("unsupported address: {}", address);
  std::string rest = address.substr(kScheme.size());
  Url u;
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

Result<std::string> ReadFile(std::string path) {
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Fmt("open {}: no such file", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::string> FetchBytes(const std::string& address) {
  if (address.rfind("http://", 0) != 0) {
    if (address.find("://") != std::string::npos && address.rfind("file://", 0) != 0) {
      return Error::Fmt("unsupported address: {}", address);
    }
    return ReadFile(address);
  }
  std::string current = address;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto url = ParseHttpUrl(current);
    if (!url.ok()) return url.err;
    try {
      boost::asio::io_context ioc;
      tcp::resolver resolver(ioc);
      beast::tcp_stream stream(ioc);
      stream.expires_after(kFetchTimeLimit);
      auto results = resolver.resolve(url.value.host, url.value.port);
      stream.connect(results);
      http::request<http::empty_body> req{http::verb::get, url.value.target, 11};
      std::string hostHeader = url.value.host;
      if (url.value.port != "80") hostHeader += ":" + url.value.port;
      req.set(http::field::host, hostHeader);
      req.set(http::field::user_agent, "trawlmate");
      req.set(http::field::accept, "image/*");
      http::write(stream, req);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      http::read(stream, buffer, parser);
      auto res = parser.release();
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      unsigned status = res.result_int();
      if (status >= 300 && status < 400 && res.find(http::field::location) != res.end()) {
        std::string loc(res[http::field::location]);
        if (loc.rfind("http://", 0) == 0) {
          current = loc;
        } else if (!loc.empty() && loc[0] == '/') {
          current = "http://" + std::string(req[http::field::host]) + loc;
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

/*
 * Builds middlewares that decide whether a request goes on to its route. RequireToken hashes the
 * configured token once and returns a closure that tries the open paths, the Authorization header
 * and, for a WebSocket handshake, the query, and fills in a 401 when none fits. Chain runs several
 * middlewares over one shared Response. Both closures own what they captured and change none of it
 * between requests.
 */
#include "http/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string_view>
#include <utility>

#include "utils/strings/strings.h"

namespace trawlmate::http {

namespace {

using Digest = std::array<unsigned char, 32>;

// Both sides are hashed first, so the comparison takes the same time whatever the length or the
// first differing byte of what a client sent.
Digest Sha256(std::string_view text) {
  Digest out{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

bool SameSecret(const Digest& want, std::string_view given) {
  Digest got = Sha256(given);
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// The credentials of "Bearer <token>" (the scheme in any case); empty for any other value.
std::string_view BearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  // The `<=` also guarantees that the character after the scheme exists before it is indexed, so a
  // bare "Bearer" gives an empty result.
  if (value.size() <= kScheme.size() || !utils::strings::EqualFold(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return {};
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool IsWebSocketHandshake(const Request& req) {
  return req.method() == "GET" && utils::strings::EqualFold(req.Header("Upgrade"), "websocket");
}

}  // namespace

Middleware RequireToken(AccessConfig config) {
  return [want = Sha256(config.token), open_paths = std::move(config.open_paths),
          open_prefixes = std::move(config.open_prefixes)](const Request& req, Response& out) {
    const std::string& path = req.path();
    for (const auto& p : open_paths) {
      if (path == p) return false;
    }
    for (const auto& p : open_prefixes) {
      // A plain text prefix: "/assets/" opens "/assets/js/dash.js" but not "/assets", and without
      // its last slash it would open "/assets-old" too.
      if (path.starts_with(p)) return false;
    }
    if (std::string_view given = BearerToken(req.Header("Authorization"));
        !given.empty() && SameSecret(want, given)) {
      return false;
    }
    if (IsWebSocketHandshake(req)) {
      if (auto given = req.Query("token"); given && !given->empty() && SameSecret(want, *given)) {
        return false;
      }
    }
    Response refused = Response::Text(401, "401 Unauthorized: this service asks for its API token");
    // Copied field by field, since assigning the whole Response would drop headers that an earlier
    // middleware, such as Cors, already put in `out`.
    out.status = refused.status;
    out.body = std::move(refused.body);
    for (auto& h : refused.headers) out.SetHeader(h.name, std::move(h.value));
    out.SetHeader("WWW-Authenticate", "Bearer");
    return true;
  };
}

Middleware Chain(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](const Request& req, Response& out) {
    for (const auto& m : middlewares) {
      // An empty std::function is skipped, as calling one throws.
      if (m && m(req, out)) return true;
    }
    return false;
  };
}

}  // namespace trawlmate::http

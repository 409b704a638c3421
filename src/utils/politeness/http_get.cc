/*
 * Runs one blocking libcurl transfer on the calling thread. A Transfer on the stack links HttpGet
 * with its two callbacks: OnData gathers the body up to the bound, and OnProgress stops the
 * transfer once the context is done. HttpGet then sorts curl's result code into an answer or an
 * error.
 */
#include "utils/politeness/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace trawlmate::utils::politeness {

namespace {

struct Transfer {
  std::string body;
  size_t maxBytes = 0;
  bool cut = false;  // the body reached maxBytes: the rest is not wanted
  const ContextPtr* ctx = nullptr;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Cannot wrap below zero, since the body never grows past maxBytes. With a bound of 10, 8 bytes
  // held and 5 arriving, 2 are kept and the transfer is cut; a body of exactly 10 is not cut.
  const size_t room = t->maxBytes - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer; what was read is the body
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx)->Done() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

Result<Fetched> HttpGet(const ContextPtr& ctx, const std::string& url, const GetOptions& options) {
  // Once for the process, before the first handle is made, however many threads arrive together.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error::Msg("http get: cannot start a transfer");
  Transfer t;
  t.maxBytes = options.maxBytes;
  t.ctx = &ctx;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Straight to the site, as the browsers go: no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // whatever the library can decode
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         clock::Scaled(options.limit))
                                         .count()));
  if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Despite its name this turns progress calls on: without it OnProgress would not run and the
  // context's end would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Two failures still count as answers: a write error that OnData caused by cutting the body, and
  // one redirect too many, where the last 3xx status is known. A write error without `cut` stays
  // an error.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.cut) ||
      (code == CURLE_TOO_MANY_REDIRECTS && status > 0)) {
    return Fetched{.status = static_cast<int>(status), .body = std::move(t.body)};
  }
  // Asked first, so that a transfer aborted by OnProgress reports the context's error and not
  // curl's text for an abort.
  if (Error err = ctx->Err()) return err;
  return Error::Msg(fmt::format("http get {}: {}", url, curl_easy_strerror(code)));
}

}  // namespace trawlmate::utils::politeness

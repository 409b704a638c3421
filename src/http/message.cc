/*
 * Implements the request and response values that handlers work with. A Request takes its raw
 * target apart when built: the path is decoded and cleaned for routing, while the query stays raw
 * until it is first asked for. The Response builders go through Data, which sets status, content
 * type and body together. Lookups that return a view point into the object they were called on.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/http.h"
#include "http/media_type.h"
#include "utils/strings/strings.h"

namespace trawlmate::http {

using utils::strings::EqualFold;
using utils::strings::PercentDecode;

// Resolves "." and ".." on a stack of segments and drops empty ones, so "/a/./b/../c//" becomes
// "/a/c/". A ".." with nothing left to pop is ignored, so the result cannot climb above "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  // A trailing slash (also one left by a final "." or "..") stays, as routes may rely on it.
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  // Nothing kept means the root, so an empty path also gives "/".
  if (out.empty() || trailing) out += '/';
  return out;
}

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  // Reads the member, since the `target` parameter has been moved from by now.
  std::string_view t = target_;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") routes by its path.
  if (!raw_path.empty() && raw_path[0] != '/') {
    size_t scheme = raw_path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
  }
  // Decoding comes before cleaning, so an encoded "%2e%2e" is resolved like a plain ".." and an
  // encoded slash separates segments.
  path_ = CleanPath(PercentDecode(raw_path));
}

// The first call parses and caches the pairs in order, duplicates included. It writes `query_`
// although the method is const, so threads sharing a Request need a lock of their own.
const KeyValues& Request::QueryParams() const {
  if (!query_) {
    query_.emplace();
    std::string_view q = raw_query_;
    size_t i = 0;
    while (i <= q.size() && !q.empty()) {
      size_t j = q.find('&', i);
      if (j == std::string_view::npos) j = q.size();
      std::string_view pair = q.substr(i, j - i);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Decoding after the split keeps an encoded "%26" or "%3D" inside its key or value.
        // "a=1&&b" gives ("a", "1") and ("b", "").
        query_->emplace_back(PercentDecode(k, true), PercentDecode(v, true));
      }
      i = j + 1;
    }
  }
  return *query_;
}

// The first of several equal keys wins. A key given without a value yields an empty string, a
// missing one nullopt.
std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : QueryParams()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Request::AddHeader(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

// Returns the first match. A missing field and an empty one look alike here, which HasHeader tells
// apart; adding a header may invalidate the view.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

// Reduces the field to the bare type for comparing: "Text/HTML ; charset=x" gives "text/html".
// Without a ";" the find returns npos and the whole value is kept.
std::string Request::ContentType() const {
  std::string_view v = Header("Content-Type");
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Removes every field of that name, whatever its case, before adding one at the end. Push to
// `headers` directly to send a name more than once.
void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const HeaderField& h) { return EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Response Response::Json(int status, const Value& v) {
  return Data(status, "application/json; charset=utf-8", MarshalJson(v));
}

Response Response::Text(int status, std::string text) {
  return Data(status, "text/plain; charset=utf-8", std::move(text));
}

Response Response::Data(int status, std::string_view content_type, std::string bytes) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.push_back({"Content-Type", std::string(content_type)});
  r.body = std::move(bytes);
  return r;
}

// Reads the whole file into memory. `path` says what to open; `file_name` only sets the media type
// and the name offered to the client.
Response Response::Attachment(const std::string& path, std::string_view file_name) {
  std::error_code ec;
  // Checked before opening because a directory can open as a stream on Linux. Passing `ec` turns a
  // file system error into false instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Text(404, "open " + path + ": no such file or directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Text(404, "open " + path + ": no such file or directory");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets the fail bit on `bytes`, not the bad bit on `in`, so it is still served,
  // with an empty body.
  if (in.bad()) return Text(404, "read " + path + ": input/output error");
  std::string type(MediaTypeByExtension(ExtensionOf(file_name)));
  if (type.empty()) type = "application/octet-stream";
  Response r = Data(200, type, std::move(bytes).str());
  r.headers.push_back({"Content-Disposition", AttachmentDisposition(file_name)});
  return r;
}

std::string Response::AttachmentDisposition(std::string_view file_name) {
  // Quotes, backslashes and control characters would break out of the quoted name.
  std::string quoted;
  // Control characters are dropped, while quotes and backslashes stay behind an added backslash:
  // a"b.txt becomes a\"b.txt. The unsigned cast keeps bytes from 0x80 up from counting as below
  // 0x20.
  for (char c : file_name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "attachment; filename=\"" + quoted + "\"";
}

Response Response::NotFound() { return Text(404, "404 page not found"); }

}  // namespace trawlmate::http

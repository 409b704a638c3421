// Feeds arbitrary bytes to the server's request reader, as one connection's stream cut into reads
// of varying size, and turns every request it yields into what handlers see. Every input must end
// in requests and a clean refusal or end: no crash, no exception, no request beyond the limits,
// no unbounded buffering, and the same requests however the bytes are cut. (How a malformed
// stream is refused may depend on the cut: the parser looks at some bytes only once the whole
// header has come, so the header's limit or the stream's end may come first.)
//
// Every request is then bound to every API record, as the routes bind them: binding either
// succeeds or refuses with a bad request, whatever the query and body. With a first byte of 255
// the input is not a stream but one JSON request: its first line is the query, the rest the
// application/json body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "biz/handler/bind.h"
#include "biz/model/trawlmate/trawlmate.h"
#include "http/request_reader.h"

namespace {

namespace internal = trawlmate::http::internal;
using State = internal::RequestReader::State;

namespace api = ::trawlmate::biz::model::trawlmate;

// Binds one record: a refusal is a bad request; a bound record can be shown.
template <typename Record>
void BindOne(const trawlmate::http::Request& request) {
  Record record;
  trawlmate::Error err = trawlmate::biz::handler::Bind(request, record);
  if (err && err.kind() != trawlmate::ErrorKind::kMalformed) std::abort();
  if (!err && record.String().empty()) std::abort();
}

void BindEveryRecord(const trawlmate::http::Request& request) {
  BindOne<api::SpiderTaskReq>(request);
  BindOne<api::SpiderTaskExcelReq>(request);
  BindOne<api::SpiderPageTaskReq>(request);
  BindOne<api::SpiderPageTaskExcelReq>(request);
  BindOne<api::AsyncSpiderTaskReq>(request);
  BindOne<api::AsyncSpiderPageTaskReq>(request);
  BindOne<api::AsyncSpiderNoLimitPageTaskReq>(request);
  BindOne<api::AsyncSpiderEpubTaskReq>(request);
  BindOne<api::DownFileReq>(request);
  BindOne<api::HelloReq>(request);
  BindOne<api::GetAllTasksReq>(request);
}

constexpr uint8_t kJsonRequest = 255;

// One JSON request: the first line is the query, the rest the body.
void BindJson(std::string_view in) {
  size_t eol = in.find('\n');
  std::string_view query = in.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  if (query.find_first_of(" \r") != std::string_view::npos) query = {};
  trawlmate::http::Request request("GET", "/bind?" + std::string(query));
  request.AddHeader("Content-Type", "application/json");
  request.set_body(std::string(body));
  BindEveryRecord(request);
}

constexpr internal::RequestReader::Limits kLimits{.header_limit = 256, .body_limit = 1024};
// One unfinished element plus one read.
constexpr size_t kMaxBuffered = kLimits.header_limit + (64 << 10);

// Reads every request of `in`, `piece` bytes at a time at most; returns a summary of each.
std::string ReadAll(std::string_view in, size_t piece) {
  std::string out;
  internal::RequestReader reader(kLimits);
  size_t pos = 0;
  for (;;) {
    reader.Begin();
    State state;
    while ((state = reader.Parse()) == State::kNeedMore) {
      if (pos == in.size()) {
        state = reader.End();
        break;
      }
      auto room = reader.Prepare();
      size_t n = std::min({room.size(), piece, in.size() - pos});
      std::memcpy(room.data(), in.data() + pos, n);
      reader.Commit(n);
      pos += n;
      if (reader.buffered() > kMaxBuffered) std::abort();
    }
    if (state == State::kFailed) {
      int status = reader.error_status();
      if (status != 0 && status != 400 && status != 413 && status != 431) std::abort();
      return out;
    }
    internal::BeastRequest msg = reader.Take();
    auto req = internal::ToRequest(msg);
    if (req.body().size() > kLimits.body_limit) std::abort();
    BindEveryRecord(req);
    if (req.path().empty() || req.path()[0] != '/') std::abort();
    for (const auto& [k, v] : req.QueryParams()) out += k + "=" + v + "&";
    out += req.method() + " " + req.path() + " " + std::to_string(req.body().size()) + "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == kJsonRequest) {
    BindJson(in);
    return 0;
  }
  // The first byte chooses how the rest is cut into reads.
  size_t piece = 1 + data[0] % 32;
  if (ReadAll(in, piece) != ReadAll(in, in.size() + 1)) std::abort();
  return 0;
}

// Reads the HTTP/1.1 requests of one connection from the bytes its peer sends, without touching a
// socket, so the server and the parser fuzzer run the same code. Whatever the bytes, it ends in a
// request or in a refusal (an error status to answer, or none when the connection should just be
// closed); nothing it calls may throw out of it. The request line with the header fields, each
// chunk line and the trailer are each refused (431) beyond `header_limit` bytes, so the bytes it
// keeps while waiting for more are bounded by that plus one read.
//
//   reader.Begin();
//   while ((state = reader.Parse()) == State::kNeedMore) {
//     n = read(socket, reader.Prepare()); if (n == 0) { state = reader.End(); break; }
//     reader.Commit(n);
//   }
//   kDone: reader.Take() is the request; bytes after it stay for the next Begin().
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http.h"
#include "http/internal.h"

namespace trawlmate::http::internal {

class RequestReader {
 public:
  struct Limits {
    size_t header_limit = 8 << 10;
    size_t body_limit = 4 << 20;
  };
  enum class State { kNeedMore, kDone, kFailed };

  explicit RequestReader(Limits limits) : limits_(limits) {}

  // Starts reading the next request.
  void Begin();
  // Parses what is buffered.
  State Parse();
  // Room for the next bytes of the peer; Commit says how many arrived.
  boost::asio::mutable_buffer Prepare();
  void Commit(size_t n) { buffer_.commit(n); }
  // The peer sends no more: a request cut short is refused without an answer.
  State End();

  // After kDone.
  BeastRequest Take();
  // After kFailed: the status to answer before closing (400, 413, 431), or 0 for none.
  int error_status() const { return status_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  State Fail(int status);

  Limits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  size_t header_used_ = 0;  // bytes of the request line and header fields taken so far
  int status_ = 0;
};

// The request as handlers see it; the body moves out of `msg`.
Request ToRequest(BeastRequest& msg);

// The plain-text answer for a refused request.
Response RefusalAnswer(int status);

}  // namespace trawlmate::http::internal

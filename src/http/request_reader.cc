#include "http/request_reader.h"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace trawlmate::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadSize = 64 << 10;

int StatusFor(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

}  // namespace

void RequestReader::Begin() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  parser_->body_limit(limits_.body_limit);
  parser_->eager(true);
  header_used_ = 0;
  status_ = 0;
}

RequestReader::State RequestReader::Parse() {
  for (;;) {
    if (parser_->is_done()) return State::kDone;
    if (buffer_.size() == 0) return State::kNeedMore;
    // The parser sees at most `header_limit` bytes at a time, less what the header has used so
    // far. Body bytes pass through in pieces of that size; a header, chunk line or trailer that
    // does not fit is refused, however the bytes arrived.
    size_t window = limits_.header_limit;
    bool in_header = !parser_->is_header_done();
    if (in_header) {
      if (header_used_ >= window) return Fail(431);
      window -= header_used_;
    }
    size_t fed = std::min(buffer_.size(), window);
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(boost::asio::const_buffer(buffer_.data().data(), fed), ec);
    } catch (const std::length_error&) {
      // A field longer than the header store holds.
      return Fail(431);
    } catch (...) {
      return Fail(400);
    }
    buffer_.consume(used);
    if (in_header) header_used_ += used;
    // A transfer coding other than a final "chunked" leaves the body's length unknown; guessing
    // it would let a request hide another from whoever forwarded it.
    if (parser_->is_header_done() && !parser_->chunked() &&
        parser_->get().count(bhttp::field::transfer_encoding) > 0) {
      return Fail(400);
    }
    if (ec == bhttp::error::need_more) {
      if (used > 0) continue;
      if (fed == window) return Fail(431);
      return State::kNeedMore;
    }
    if (ec) return Fail(StatusFor(ec));
    if (used == 0) return State::kNeedMore;
  }
}

boost::asio::mutable_buffer RequestReader::Prepare() {
  return buffer_.prepare(beast::read_size(buffer_, kReadSize));
}

RequestReader::State RequestReader::End() {
  if (parser_->is_done()) return State::kDone;
  if (!parser_->got_some()) return Fail(0);
  boost::system::error_code ec;
  parser_->put_eof(ec);
  if (ec || !parser_->is_done()) return Fail(0);
  return State::kDone;
}

BeastRequest RequestReader::Take() {
  BeastRequest msg = parser_->release();
  parser_.reset();
  return msg;
}

RequestReader::State RequestReader::Fail(int status) {
  status_ = status;
  return State::kFailed;
}

Request ToRequest(BeastRequest& msg) {
  Request req(std::string(msg.method_string()), std::string(msg.target()));
  for (const auto& f : msg) req.AddHeader(std::string(f.name_string()), std::string(f.value()));
  req.set_body(std::move(msg.body()));
  return req;
}

Response RefusalAnswer(int status) {
  switch (status) {
    case 413:
      return Response::Text(413, "Request Entity Too Large");
    case 431:
      return Response::Text(431, "Request Header Fields Too Large");
    default:
      return Response::Text(400, "Bad Request");
  }
}

}  // namespace trawlmate::http::internal

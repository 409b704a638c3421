#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/internal.h"

namespace trawlmate::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

bool IsWebSocketUpgrade(const BeastRequest& msg) { return websocket::is_upgrade(msg); }

namespace {

// The connection itself. It lives while an operation is pending on it (the read that answers
// control frames is always pending until the connection fails), so the user-facing handle below
// closes it when released.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::ip::tcp::socket socket, std::shared_ptr<const std::atomic<bool>> stopped,
       std::chrono::milliseconds write_timeout)
      : ws_(std::move(socket)), stopped_(std::move(stopped)), write_timeout_(write_timeout) {}

  void StartAccept(BeastRequest msg, std::shared_ptr<Waiter> accepted) {
    msg_ = std::move(msg);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    ws_.async_accept(msg_, [self = shared_from_this(), accepted](boost::system::error_code ec) {
      if (ec) {
        self->broken_ = true;
      } else {
        self->ReadControl();
      }
      accepted->Done(ec);
    });
  }

  Error Send(std::string_view text) {
    std::lock_guard lock(send_mu_);
    if (closed_) return Error::Msg("websocket: close sent");
    if (broken_ || stopped_->load()) {
      return Error::Of(ErrorKind::kConnectionClosed, "websocket: connection closed");
    }
    auto done = std::make_shared<Waiter>();
    auto data = std::make_shared<std::string>(text);
    asio::post(ws_.get_executor(), [self = shared_from_this(), done, data] {
      // After a close frame either way the stream takes no more messages.
      if (!self->ws_.is_open()) {
        self->broken_ = true;
        done->Done(websocket::error::closed);
        return;
      }
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*data), [self, done, data](boost::system::error_code ec, size_t) {
        if (ec) self->broken_ = true;
        done->Done(ec);
      });
    });
    if (!done->Wait(write_timeout_, *stopped_)) {
      broken_ = true;
      Abort();
      return Error::Msg("websocket: write did not complete");
    }
    if (auto ec = done->ec()) return Error::Msg("websocket: " + ec.message());
    return Error();
  }

  Error Close() {
    std::lock_guard lock(send_mu_);
    if (closed_) return Error();
    closed_ = true;
    if (broken_ || stopped_->load()) {
      Abort();
      return Error();
    }
    auto done = std::make_shared<Waiter>();
    asio::post(ws_.get_executor(), [self = shared_from_this(), done] {
      self->ws_.async_close(websocket::close_code::normal,
                            [self, done](boost::system::error_code ec) { done->Done(ec); });
    });
    done->Wait(std::chrono::seconds(2), *stopped_);
    Abort();
    return Error();
  }

  // Closes the socket; the pending read then fails and releases the connection.
  void Abort() {
    if (stopped_->load()) return;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  // Data frames are read and dropped; Beast answers pings and a peer's close while reading.
  void ReadControl() {
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->broken_ = true;
        return;
      }
      self->buffer_.clear();
      self->ReadControl();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  BeastRequest msg_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const std::atomic<bool>> stopped_;
  std::chrono::milliseconds write_timeout_;
  std::mutex send_mu_;
  std::atomic<bool> broken_{false};
  bool closed_ = false;
};

class Handle : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Handle() override { conn_->Abort(); }
  Error SendText(std::string_view text) override { return conn_->Send(text); }
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<WebSocket> StartWebSocket(asio::ip::tcp::socket socket, BeastRequest msg,
                                          std::shared_ptr<const std::atomic<bool>> stopped,
                                          std::chrono::milliseconds write_timeout,
                                          std::shared_ptr<Waiter> accepted) {
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(stopped), write_timeout);
  conn->StartAccept(std::move(msg), std::move(accepted));
  return std::make_shared<Handle>(conn);
}

}  // namespace trawlmate::http::internal

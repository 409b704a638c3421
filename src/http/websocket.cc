#include <deque>
#include <unordered_set>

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

// How long the opening handshake may take, and then the closing one.
constexpr std::chrono::seconds kOpenLimit{30};
constexpr std::chrono::seconds kCloseLimit{2};

Error Closed() { return Error::Of(ErrorKind::kConnectionClosed, "websocket: connection closed"); }

class Conn;

}  // namespace

// The connections of one server that have not ended, so that a stop can end them.
class WebSocketRegistry {
 public:
  void Add(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.insert(c);
  }
  void Remove(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    cv_.notify_all();
  }
  void EndAll(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<Conn*> conns_;
};

namespace {

// The connection itself. It lives while an operation is pending on it (the read that answers
// control frames is pending until the connection ends) or a handle holds it. All socket work runs
// on the connection's I/O thread (its io_context has one thread, so its executor is the strand);
// the outbox is shared with the threads that queue frames, under `mu_`.
//
// The frame being written stays at the front of the outbox until its write completes, so "the
// oldest queued frame" includes a write that the peer does not take.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::ip::tcp::socket socket, std::shared_ptr<const std::atomic<bool>> stopped,
       const WebSocketLimits& limits, std::shared_ptr<void> slot,
       std::shared_ptr<WebSocketRegistry> registry)
      : ws_(std::move(socket)),
        stopped_(std::move(stopped)),
        limits_(limits),
        slot_(std::move(slot)),
        registry_(std::move(registry)) {
    registry_->Add(this);
  }
  ~Conn() { registry_->Remove(this); }

  void StartAccept(BeastRequest msg, std::shared_ptr<Waiter> accepted) {
    msg_ = std::move(msg);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kOpenLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    ws_.read_message_max(limits_.read_limit);
    ws_.async_accept(msg_, [self = shared_from_this(), accepted](boost::system::error_code ec) {
      self->OnAccepted(ec);
      if (accepted) accepted->Done(ec);
    });
  }

  // Queues the frame; `done`, when given, is completed once the frame is written or dropped.
  Error Queue(Frame frame, std::shared_ptr<Waiter> done = nullptr) {
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || broken_ || stopped_->load()) return Closed();
      if (close_requested_) return Error::Msg("websocket: close sent");
      auto now = std::chrono::steady_clock::now();
      bool stale = !outbox_.empty() && now - outbox_.front().at > limits_.write_timeout;
      // One frame larger than the bound still goes out when nothing else waits.
      bool over = !outbox_.empty() && queued_bytes_ + frame->size() > limits_.outbox_limit;
      if (stale || over) {
        broken_ = true;
        refused = true;
      } else {
        queued_bytes_ += frame->size();
        outbox_.push_back(Item{std::move(frame), now, std::move(done)});
        if (accepted_ && !writing_) {
          writing_ = true;
          asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
        }
      }
    }
    if (refused) {
      Abort();
      return Error::Of(ErrorKind::kConnectionClosed, "websocket: the client does not keep up");
    }
    return Error();
  }

  Error Send(std::string_view text) {
    auto done = std::make_shared<Waiter>();
    if (Error err = Queue(std::make_shared<const std::string>(text), done)) return err;
    if (!done->Wait(limits_.write_timeout, *stopped_)) {
      {
        std::lock_guard lock(mu_);
        broken_ = true;
      }
      Abort();
      return Error::Msg("websocket: write did not complete");
    }
    if (auto ec = done->ec()) return Error::Msg("websocket: " + ec.message());
    return Error();
  }

  Error Close() {
    {
      std::lock_guard lock(mu_);
      if (close_requested_ || ended_) return Error();
      close_requested_ = true;
      if (broken_ || stopped_->load()) {
        broken_ = true;
      } else {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->StartClose(); });
        return Error();
      }
    }
    Abort();
    return Error();
  }

  void OnClosed(std::function<void()> ended) {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        on_closed_ = std::move(ended);
        return;
      }
    }
    if (ended) ended();
  }

  bool close_requested() {
    std::lock_guard lock(mu_);
    return close_requested_;
  }

  // Closes the socket; the pending read then fails and ends the connection.
  void Abort() {
    if (stopped_->load()) return;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  struct Item {
    Frame frame;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<Waiter> done;
  };

  void OnAccepted(boost::system::error_code ec) {
    if (ec) return End();
    if (limits_.idle_timeout.count() > 0) {
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kCloseLimit;
      t.idle_timeout = limits_.idle_timeout;
      t.keep_alive_pings = true;
      ws_.set_option(t);
    } else {
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kCloseLimit;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
    }
    bool close = false, write = false;
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
      close = close_requested_;
      if (!close && !outbox_.empty() && !writing_) write = writing_ = true;
    }
    ReadControl();
    if (close) StartClose();
    if (write) WriteNext();
  }

  // Data frames are read and dropped; Beast answers pings and a peer's close while reading, and
  // fails the read (closing with 1009) on a message over the read limit.
  void ReadControl() {
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->End();
      self->buffer_.clear();
      self->ReadControl();
    });
  }

  void WriteNext() {
    // After a close frame either way the stream takes no more messages; the read ends once the
    // closing handshake is over (or its time limit has passed).
    if (!ws_.is_open()) {
      std::deque<Item> dropped;
      {
        std::lock_guard lock(mu_);
        broken_ = true;
        writing_ = false;
        dropped.swap(outbox_);
        queued_bytes_ = 0;
      }
      for (Item& item : dropped) {
        if (item.done) item.done->Done(websocket::error::closed);
      }
      return;
    }
    Frame frame;
    {
      std::lock_guard lock(mu_);
      if (outbox_.empty() || ended_ || close_requested_) {
        writing_ = false;
        return;
      }
      frame = outbox_.front().frame;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](
                                              boost::system::error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(boost::system::error_code ec) {
    std::shared_ptr<Waiter> done;
    {
      std::lock_guard lock(mu_);
      if (!outbox_.empty()) {
        queued_bytes_ -= outbox_.front().frame->size();
        done = std::move(outbox_.front().done);
        outbox_.pop_front();
      }
      if (ec) {
        broken_ = true;
        writing_ = false;
      }
    }
    if (done) done->Done(ec);
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    WriteNext();
  }

  void StartClose() {
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](
                                                       boost::system::error_code ec) {
      if (ec) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    });
  }

  // The connection is over: the frames still queued are dropped, the slot is given back and the
  // owner's callback runs.
  void End() {
    std::function<void()> ended;
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      broken_ = true;
      ended = std::move(on_closed_);
      dropped.swap(outbox_);
      queued_bytes_ = 0;
    }
    for (Item& item : dropped) {
      if (item.done) item.done->Done(websocket::error::closed);
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    slot_.reset();
    registry_->Remove(this);
    if (ended) ended();
  }

  websocket::stream<beast::tcp_stream> ws_;
  BeastRequest msg_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const std::atomic<bool>> stopped_;
  const WebSocketLimits limits_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<WebSocketRegistry> registry_;

  std::mutex mu_;
  std::deque<Item> outbox_;
  size_t queued_bytes_ = 0;
  bool accepted_ = false;
  bool writing_ = false;  // a write is in progress or posted
  bool close_requested_ = false;
  bool broken_ = false;
  bool ended_ = false;
  std::function<void()> on_closed_;
};

class Handle : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Handle() override {
    if (!conn_->close_requested()) conn_->Abort();
  }
  Error SendText(std::string_view text) override { return conn_->Send(text); }
  Error Close() override { return conn_->Close(); }
  Error Queue(Frame frame) override { return conn_->Queue(std::move(frame)); }
  void OnClosed(std::function<void()> ended) override { conn_->OnClosed(std::move(ended)); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

void WebSocketRegistry::EndAll(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    for (Conn* c : conns_) {
      // A connection being destroyed has no owner left: nothing to end.
      if (auto conn = c->weak_from_this().lock()) conn->Abort();
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return conns_.empty(); });
}

std::shared_ptr<WebSocketRegistry> NewWebSocketRegistry() {
  return std::make_shared<WebSocketRegistry>();
}

void EndWebSockets(WebSocketRegistry& registry, std::chrono::milliseconds limit) {
  registry.EndAll(limit);
}

std::shared_ptr<WebSocket> StartWebSocket(asio::ip::tcp::socket socket, BeastRequest msg,
                                          std::shared_ptr<const std::atomic<bool>> stopped,
                                          const WebSocketLimits& limits,
                                          std::shared_ptr<Waiter> accepted,
                                          std::shared_ptr<void> slot,
                                          std::shared_ptr<WebSocketRegistry> registry) {
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(stopped), limits,
                                     std::move(slot), std::move(registry));
  conn->StartAccept(std::move(msg), std::move(accepted));
  return std::make_shared<Handle>(conn);
}

}  // namespace trawlmate::http::internal

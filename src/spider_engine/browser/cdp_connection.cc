#include "spider_engine/browser/cdp_connection.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "spider_engine/browser/cdp_stats.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::browser {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {
// Screenshots and response bodies of several megabytes arrive as one message.
constexpr uint64_t kMaxMessage = 1ull << 30;
// A waiting caller looks at its context at least this often, even without a wake-up.
constexpr auto kWaitSlice = 100ms;
constexpr std::string_view kClosedEvent = "Trawlmate.connectionClosed";
}  // namespace

struct CdpConnection::Impl {
  using Listeners = std::vector<std::pair<uint64_t, CdpListener>>;

  net::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer rbuf;
  std::deque<std::string> outq;  // reader thread only
  bool writing = false;          // reader thread only
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<int64_t, PendingPtr> pending;
  bool closed = false;
  std::string close_reason;
  std::atomic<int64_t> next_id{1};

  std::mutex lmu;
  // Held while listeners run, so that a removed listener is known to be out of use.
  std::mutex dispatch_mu;
  std::shared_ptr<const Listeners> listeners = std::make_shared<Listeners>();
  uint64_t next_listener = 1;

  void DoRead() {
    ws.async_read(rbuf, [this](beast::error_code ec, size_t) {
      if (ec) {
        Fail(ec.message());
        return;
      }
      auto data = rbuf.cdata();
      const char* begin = static_cast<const char*>(data.data());
      Value msg = Value::parse(begin, begin + data.size(), nullptr, false);
      rbuf.consume(rbuf.size());
      if (!msg.is_discarded()) Dispatch(std::move(msg));
      DoRead();
    });
  }

  void DoWrite() {
    writing = true;
    ws.async_write(net::buffer(outq.front()), [this](beast::error_code ec, size_t) {
      outq.pop_front();
      if (ec) {
        writing = false;
        Fail(ec.message());
        return;
      }
      if (outq.empty()) {
        writing = false;
      } else {
        DoWrite();
      }
    });
  }

  void Dispatch(Value msg) {
    auto id_it = msg.find("id");
    if (id_it != msg.end() && id_it->is_number()) {
      int64_t id = id_it->get<int64_t>();
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      Pending& p = *it->second;
      if (auto e = msg.find("error"); e != msg.end()) {
        std::string text = e->value("message", std::string("protocol error"));
        if (auto code = e->find("code"); code != e->end() && code->is_number()) {
          text += " (" + std::to_string(code->get<int64_t>()) + ")";
        }
        if (auto d = e->find("data"); d != e->end() && d->is_string()) {
          text += ": " + d->get<std::string>();
        }
        p.err = Error::Msg(std::move(text));
      } else if (auto r = msg.find("result"); r != msg.end()) {
        p.result = std::move(*r);
      }
      p.done = true;
      pending.erase(it);
      cv.notify_all();
      return;
    }
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string()) return;
    static const Value kEmpty = Value::object();
    auto params = msg.find("params");
    std::string session;
    if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) session = *s;
    Emit(m->get_ref<const std::string&>(), params != msg.end() ? *params : kEmpty, session);
  }

  void Emit(std::string_view method, const Value& params, std::string_view session) {
    std::shared_ptr<const Listeners> snapshot;
    {
      std::lock_guard lock(lmu);
      snapshot = listeners;
    }
    CdpEvent ev{method, params, session};
    std::lock_guard dispatching(dispatch_mu);
    for (const auto& [id, fn] : *snapshot) {
      try {
        fn(ev);
      } catch (...) {
        utils::ReportAbort("cdp-listener", utils::DescribeCurrentException());
      }
    }
  }

  void Fail(const std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      close_reason = reason;
      for (auto& [id, p] : pending) {
        p->err = Error::Msg("websocket closed: " + reason);
        p->done = true;
      }
      pending.clear();
    }
    cv.notify_all();
    static const Value kEmpty = Value::object();
    Emit(kClosedEvent, kEmpty, "");
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

CdpConnection::CdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpConnection::~CdpConnection() { Close(); }

Result<std::shared_ptr<CdpConnection>> CdpConnection::Dial(const std::string& ws_url,
                                                           const utils::ContextPtr& ctx) {
  constexpr std::string_view kScheme = "ws://";
  if (ws_url.rfind(kScheme, 0) != 0) return Error::Fmt("[Cdp] bad endpoint:[{}]", ws_url);
  std::string rest = ws_url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return Error::Fmt("[Cdp] bad endpoint:[{}]", ws_url);
  std::string host = hostport.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    return Error::Fmt("[Cdp] endpoint:[{}] is not on the loopback address", ws_url);
  }
  if (ctx) {
    if (Error err = ctx->Err()) return err;
  }
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto port = static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)));
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  auto& sock = beast::get_lowest_layer(impl->ws).socket();
  sock.connect(ep, ec);
  if (ec) return Error::Fmt("[Cdp] connect:[{}] error:[{}]", ws_url, ec.message());
  sock.set_option(tcp::no_delay(true), ec);
  impl->ws.read_message_max(kMaxMessage);
  impl->ws.auto_fragment(false);
  impl->ws.text(true);
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return Error::Fmt("[Cdp] handshake:[{}] error:[{}]", ws_url, ec.message());
  Impl* raw = impl.get();
  raw->DoRead();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::shared_ptr<CdpConnection>(new CdpConnection(std::move(impl)));
}

namespace {
std::atomic<uint64_t> commands_sent{0};
}  // namespace

uint64_t CommandsSent() { return commands_sent.load(std::memory_order_relaxed); }

CdpConnection::PendingPtr CdpConnection::Send(std::string_view method, Value params,
                                              std::string_view session_id) {
  commands_sent.fetch_add(1, std::memory_order_relaxed);
  auto p = std::make_shared<Pending>();
  int64_t id = impl_->next_id.fetch_add(1);
  std::string text;
  text.reserve(64 + method.size());
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":\"";
  text += method;
  text += "\"";
  if (!params.is_null()) {
    text += ",\"params\":";
    text += params.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
  if (!session_id.empty()) {
    text += ",\"sessionId\":\"";
    text += session_id;
    text += "\"";
  }
  text += "}";
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      p->done = true;
      p->err = Error::Msg("websocket closed: " + impl_->close_reason);
      return p;
    }
    impl_->pending.emplace(id, p);
  }
  Impl* raw = impl_.get();
  net::post(raw->ioc, [raw, text = std::move(text)]() mutable {
    raw->outq.push_back(std::move(text));
    if (!raw->writing) raw->DoWrite();
  });
  return p;
}

Result<Value> CdpConnection::Await(const utils::ContextPtr& ctx, const PendingPtr& p) {
  for (;;) {
    {
      std::unique_lock lock(impl_->mu);
      if (p->done) {
        if (p->err) return p->err;
        return std::move(p->result);
      }
    }
    // Looked at without the lock: ending a context runs its callbacks, which may wake us.
    if (ctx && ctx->Done()) {
      std::lock_guard lock(impl_->mu);
      if (p->done) continue;
      // Forget the command; a late reply finds nobody waiting.
      for (auto it = impl_->pending.begin(); it != impl_->pending.end(); ++it) {
        if (it->second == p) {
          impl_->pending.erase(it);
          break;
        }
      }
      return ctx->Err();
    }
    auto until = utils::clock::SteadyNow() + kWaitSlice;
    if (ctx && ctx->Deadline() && *ctx->Deadline() < until) until = *ctx->Deadline();
    std::unique_lock lock(impl_->mu);
    if (p->done) continue;
    impl_->cv.wait_until(lock, until);
  }
}

Result<Value> CdpConnection::Call(const utils::ContextPtr& ctx, std::string_view method,
                                  Value params, std::string_view session_id) {
  return Await(ctx, Send(method, std::move(params), session_id));
}

uint64_t CdpConnection::AddListener(CdpListener listener) {
  std::lock_guard lock(impl_->lmu);
  uint64_t id = impl_->next_listener++;
  auto next = std::make_shared<Impl::Listeners>(*impl_->listeners);
  next->emplace_back(id, std::move(listener));
  impl_->listeners = std::move(next);
  return id;
}

void CdpConnection::RemoveListener(uint64_t id) {
  std::shared_ptr<const Impl::Listeners> old;
  {
    std::lock_guard lock(impl_->lmu);
    old = impl_->listeners;
    auto next = std::make_shared<Impl::Listeners>();
    for (const auto& entry : *impl_->listeners) {
      if (entry.first != id) next->push_back(entry);
    }
    impl_->listeners = std::move(next);
  }
  // Once an event being dispatched now is through, the listener is never called again (a
  // listener removing itself on the reader thread needs no wait).
  if (impl_->thread.get_id() != std::this_thread::get_id()) {
    std::lock_guard wait(impl_->dispatch_mu);
  }
  old.reset();
}

void CdpConnection::Interrupt() {
  // Without the lock: this runs from context callbacks, which may fire inside a waiting call. A
  // wake-up that comes just before a caller waits is made up by the caller's wait slice.
  impl_->cv.notify_all();
}

bool CdpConnection::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void CdpConnection::Close() {
  if (!impl_) return;
  Impl* raw = impl_.get();
  if (raw->thread.joinable()) {
    if (raw->thread.get_id() == std::this_thread::get_id()) {
      raw->Fail("connection closed");
      return;
    }
    net::post(raw->ioc, [raw] { raw->Fail("connection closed"); });
    raw->thread.join();
  }
}

}  // namespace trawlmate::spider_engine::browser

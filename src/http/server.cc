/*
 * Runs the HTTP/1.1 server on Asio. The accept loop deals sockets out over the I/O contexts, each
 * run by one thread, and a Session then cycles through Read, Continue, OnRequest, Send and
 * OnWrite. Handlers run on that thread, on the worker pool or, for WebSocket routes, on a thread
 * of their own; the last two post their socket work back to the connection's executor. Routes,
 * middleware and ticks are read without a lock, so they must be set before Start. Stop drains
 * requests, ends WebSockets and joins the I/O threads.
 */
#include <netinet/tcp.h>

#include <cctype>
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

#include "client/log.h"
#include "client/metrics.h"
#include "http/internal.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The state behind Server. Sessions and handlers hold it by raw pointer, so it must outlive them.
// Members are destroyed in reverse order, so `iocs` stands before the acceptor and timers that use
// its contexts.
struct Server::Core {
  ServerOptions opts;
  Router router;
  Middleware middleware;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // Keep run() from returning while a context has nothing to do; Stop resets them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Null until Listen succeeds. Without it the server still runs its ticks.
  std::unique_ptr<tcp::acceptor> acceptor;
  // The pause after a failed accept, on the acceptor's I/O thread.
  std::unique_ptr<asio::steady_timer> accept_pause;
  uint16_t port = 0;
  size_t next_ioc = 0;  // touched by the accept loop only
  // Touched by the accept loop only: true within a burst of failed accepts.
  bool accept_failing = false;
  std::vector<std::thread> threads;

  // Set as a stop begins: answers now close their connections and ticks are no longer armed.
  std::atomic<bool> stopping{false};
  // Set once the graceful part of a stop is over; it ends the waits of handler threads. Shared, so
  // a holder may outlive the core.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // Requests read but not yet fully answered, which Stop waits for. Connections idle between
  // requests do not count.
  std::atomic<int> in_flight{0};

  std::unique_ptr<utils::WorkerPool> blocking;

  // WebSocket connections open (routed upgrade requests included), against `max_websockets`.
  std::shared_ptr<std::atomic<int>> websockets = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<internal::WebSocketRegistry> websocket_registry =
      internal::NewWebSocketRegistry();

  // The periodic ticks (Every); their timers go before the I/O contexts they belong to.
  struct Tick {
    std::chrono::milliseconds period;
    std::function<void()> fn;
    std::unique_ptr<asio::steady_timer> timer;
  };
  // Held by pointer so that a Tick keeps its address while the vector grows; Arm's callbacks refer
  // to it.
  std::vector<std::unique_ptr<Tick>> ticks;

  // Guards the counts and flags below; `cv` signals that `handler_threads` dropped or `finished`
  // was set.
  std::mutex mu;
  std::condition_variable cv;
  int handler_threads = 0;  // WebSocket handlers, each on a thread of its own
  int blocking_running = 0;
  bool started = false;
  bool stop_requested = false;
  bool finished = false;

  void HandlerThreadBegin() {
    std::lock_guard lock(mu);
    ++handler_threads;
  }
  // Notifies under the lock: once the count reaches zero the destructor may free this object.
  void HandlerThreadEnd() {
    std::lock_guard lock(mu);
    --handler_threads;
    cv.notify_all();
  }
  // Claims a place for one blocking handler; false when all are taken.
  bool BlockingBegin() {
    // The limit equals the number of pool threads, so excess requests are turned away instead of
    // queueing behind slow handlers.
    std::lock_guard lock(mu);
    if (blocking_running >= opts.blocking_threads) return false;
    ++blocking_running;
    return true;
  }
  void BlockingEnd() {
    std::lock_guard lock(mu);
    --blocking_running;
  }
  // A place for one more WebSocket connection, given back when the returned token is released;
  // null when all are taken.
  std::shared_ptr<void> TakeWebSocketSlot() {
    // fetch_add returns the count before the addition: with a limit of 2 the third caller sees 2,
    // undoes its step and gets null. Adding first keeps two callers from both taking the last
    // place.
    if (websockets->fetch_add(1) >= opts.max_websockets) {
      websockets->fetch_sub(1);
      return nullptr;
    }
    // The token's deleter holds the counter itself, not the core, so it may be released after the
    // core is gone.
    auto count = websockets;
    return std::shared_ptr<void>(count.get(), [count](void*) { count->fetch_sub(1); });
  }
  void Arm(Tick* tick);
  void Accept();
};

namespace {

// "Tue, 15 Dec 2026 02:55:48 GMT", rebuilt at most once a second per thread.
std::string_view DateHeader() {
  // Per-thread storage needs no lock. The returned view is overwritten by a later call on the same
  // thread, so copy it at once.
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// Names the fields that Serialize writes itself; a handler's own would repeat or contradict them.
// Only `name` is lowered, so the names compared with must be lower case.
bool IsFramingHeader(std::string_view name) {
  auto eq = [&](std::string_view other) {
    if (name.size() != other.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != other[i]) return false;
    }
    return true;
  };
  return eq("content-length") || eq("connection") || eq("date") || eq("transfer-encoding");
}

// Leaves out CR and LF, which would end the header line early: "a\r\nb" becomes "ab".
void AppendClean(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
}

void Serialize(const Response& r, bool keep_alive, unsigned version, std::string& out) {
  // Clearing keeps the string's capacity, so later answers on the connection can reuse it.
  out.clear();
  out.reserve(160 + r.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out += "\r\nDate: ";
  out += DateHeader();
  out += "\r\n";
  for (const auto& h : r.headers) {
    if (IsFramingHeader(h.name)) continue;
    AppendClean(out, h.name);
    out += ": ";
    AppendClean(out, h.value);
    out += "\r\n";
  }
  // These statuses carry no body in HTTP. One set by the handler is dropped together with its
  // length, or the client would take it for the start of the next answer.
  bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!no_body) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so keeping one open is spelled out only for HTTP/1.0.
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!no_body) out += r.body;
}

// The middleware's headers go before the handler's. Names are not merged, so a field set by both
// is sent twice.
Response WithHeaders(const Response& pre, Response r) {
  if (!pre.headers.empty()) r.headers.insert(r.headers.begin(), pre.headers.begin(), pre.headers.end());
  return r;
}

// The exception's text only: symbolising a stack trace can take seconds, too long for an I/O
// thread.
std::string CurrentExceptionText() {
  // Rethrows the exception being handled, so call this only inside a catch block; elsewhere
  // `throw;` ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Response RunHandler(const Route& route, Request& req) {
  try {
    return route.handler(req);
  } catch (...) {
    client::Default().Error("[http.Server] handler aborted",
                            {{"path", req.path()}, {"error", CurrentExceptionText()}});
    return Response::Text(500, "Internal Server Error");
  }
}

class Session;

// The one chance to accept or refuse an upgrade. In inline mode it works directly on the
// connection's I/O thread; otherwise it lives on a handler thread and posts whatever touches the
// session.
class UpgradeImpl : public Upgrade {
 public:
  // A route's write time-out of zero or less falls back to the server's.
  UpgradeImpl(std::shared_ptr<Session> session, internal::BeastRequest msg, Server::Core* core,
              const WebSocketOptions& options, std::shared_ptr<void> slot)
      : session_(std::move(session)),
        msg_(std::move(msg)),
        core_(core),
        inline_(options.mode == WebSocketOptions::Mode::kInline),
        limits_{options.write_timeout.count() > 0 ? options.write_timeout
                                                  : core->opts.write_timeout,
                options.read_limit, options.outbox_limit, options.idle_timeout},
        slot_(std::move(slot)) {}
  Result<std::shared_ptr<WebSocket>> Accept() override;
  void AnswerIfUnused();

 private:
  void Answer400();
  std::shared_ptr<Session> session_;
  internal::BeastRequest msg_;
  Server::Core* core_;
  bool inline_;
  internal::WebSocketLimits limits_;
  std::shared_ptr<void> slot_;
  // Set by the first Accept, even a failing one, so that no second answer is sent.
  bool used_ = false;
};

// One client connection, handling one request at a time. Pending operations hold the shared
// pointer that keeps it alive; when the last is gone, the session and its socket go too. Its
// members have no lock and belong to the connection's I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Core* core)
      : stream_(std::move(socket)),
        reader_({.header_limit = core->opts.header_limit, .body_limit = core->opts.body_limit}),
        core_(core) {}

  // Runs on the accept loop's thread, which may differ from the connection's own. Once Read has
  // started an operation its completion can run in parallel, so nothing may follow that call.
  void Run() {
    boost::system::error_code ec;
    // Small answers go out at once instead of waiting for more data. Errors are ignored here, and
    // a failed address lookup leaves `remote_` empty.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    Read();
  }

  // Called on this connection's I/O thread.
  void Send(Response r) {
    if (core_->stopping.load()) keep_alive_ = false;
    // The write reads from `out_` until OnWrite runs, so it must be a member and no second Send
    // may start before then.
    Serialize(r, keep_alive_, version_, out_);
    stream_.expires_after(core_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }
  void SendLast(Response r) {
    keep_alive_ = false;
    Send(std::move(r));
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  tcp::socket ReleaseSocket() { return stream_.release_socket(); }

 private:
  void Read() {
    reader_.Begin();
    // One time-out for the whole request, so a peer cannot keep it alive a few bytes at a time.
    stream_.expires_after(core_->opts.idle_timeout);
    Continue();
  }

  void Continue() {
    switch (reader_.Parse()) {
      case internal::RequestReader::State::kDone:
        return OnRequest(reader_.Take());
      case internal::RequestReader::State::kFailed:
        return Refuse();
      case internal::RequestReader::State::kNeedMore:
        // The buffer handed out lies inside `reader_` and stays in use until OnData commits it, so
        // only one read may be pending.
        stream_.async_read_some(reader_.Prepare(),
                                beast::bind_front_handler(&Session::OnData, shared_from_this()));
        return;
    }
  }

  void OnData(boost::system::error_code ec, size_t n) {
    reader_.Commit(n);
    // The peer has finished sending. A request cut short leaves status 0, which Refuse turns into
    // a close without an answer.
    if (ec == asio::error::eof) {
      if (reader_.End() == internal::RequestReader::State::kDone) return OnRequest(reader_.Take());
      return Refuse();
    }
    if (ec) return Close();
    Continue();
  }

  void Refuse() {
    int status = reader_.error_status();
    if (status == 0) return Close();
    SendLast(internal::RefusalAnswer(status));
  }

  void OnRequest(internal::BeastRequest msg) {
    // Taken now because `msg` is moved from further down, while Send needs both values later.
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    // Marks that this session owes `in_flight` one decrement, paid by OnWrite or, for a WebSocket
    // route, by TakeOver.
    counted_ = true;
    core_->in_flight.fetch_add(1);
    Request req;
    Response pre;
    bool answered = false;
    const Route* route = nullptr;
    try {
      req = internal::ToRequest(msg);
      req.set_remote_address(remote_);
      // Runs on the I/O thread before routing, so it sees unknown paths too. True means `pre` is
      // the full answer; otherwise its headers are added to the plain HTTP answers below.
      answered = core_->middleware && core_->middleware(req, pre);
      if (!answered) route = core_->router.Find(req.method(), req.path(), &req.params());
    } catch (...) {
      // The path only: the query may hold a secret (a WebSocket's token).
      std::string_view target = msg.target();
      client::Default().Error("[http.Server] request aborted",
                              {{"path", std::string(target.substr(0, target.find('?')))},
                               {"error", CurrentExceptionText()}});
      return SendLast(Response::Text(500, "Internal Server Error"));
    }
    if (answered) return Send(std::move(pre));
    if (route == nullptr) return Send(WithHeaders(pre, Response::NotFound()));
    if (route->websocket) {
      // Taken before the handler runs, so upgrades still being decided count against the limit.
      auto slot = core_->TakeWebSocketSlot();
      if (!slot) return Send(WithHeaders(pre, Response::Text(503, "Service Unavailable")));
      return TakeOver(route, std::move(req), std::move(msg), std::move(slot));
    }
    // Blocks this I/O thread, and with it the other connections it serves, until the handler
    // returns.
    if (route->mode == RunMode::kInline) return Send(WithHeaders(pre, RunHandler(*route, req)));

    if (!core_->BlockingBegin()) {
      return Send(WithHeaders(pre, Response::Text(503, "Service Unavailable")));
    }
    // `route` may be kept as a pointer because the router lives in the core and does not change
    // while serving.
    core_->blocking->Submit([self = shared_from_this(), route, req = std::move(req), pre]() mutable {
      Server::Core* core = self->core_;
      {
        // Moving `self` into this scope drops the worker's hold on the session before BlockingEnd;
        // `core` was copied first because `self` is empty afterwards.
        auto session = std::move(self);
        Response r = WithHeaders(pre, RunHandler(*route, req));
        // The session has no lock, so the answer is sent from its own I/O thread.
        asio::post(session->executor(),
                   [session, r = std::move(r)]() mutable { session->Send(std::move(r)); });
      }
      core->BlockingEnd();
    });
  }

  // The route's handler with the taken-over connection; an abort is logged, and a connection the
  // handler neither accepted nor refused is answered.
  static void RunWebSocketHandler(const Route& route, Request& req, UpgradeImpl& up) {
    try {
      route.websocket(req, up);
    } catch (...) {
      client::Default().Error("[http.Server] websocket handler aborted",
                              {{"path", req.path()}, {"error", CurrentExceptionText()}});
    }
    up.AnswerIfUnused();
  }

  void TakeOver(const Route* route, Request req, internal::BeastRequest msg,
                std::shared_ptr<void> slot) {
    // A taken-over connection is long-lived: it does not hold up a graceful stop.
    counted_ = false;
    core_->in_flight.fetch_sub(1);
    if (route->websocket_options.mode == WebSocketOptions::Mode::kInline) {
      // Lives on the stack, so the handler must not keep a reference to it after returning.
      UpgradeImpl up(shared_from_this(), std::move(msg), core_, route->websocket_options,
                     std::move(slot));
      RunWebSocketHandler(*route, req, up);
      return;
    }
    // Counted before the thread exists; otherwise the destructor could see zero and free the core
    // while the thread is starting.
    core_->HandlerThreadBegin();
    try {
      std::thread([self = shared_from_this(), route, req = std::move(req), msg = std::move(msg),
                   slot = std::move(slot)]() mutable {
        // The inner scope destroys `up`, and with it the hold on the session, before
        // HandlerThreadEnd. After that call the destructor may free the core and the I/O context
        // the socket belongs to.
        Server::Core* core = self->core_;
        {
          UpgradeImpl up(std::move(self), std::move(msg), core, route->websocket_options,
                         std::move(slot));
          RunWebSocketHandler(*route, req, up);
        }
        core->HandlerThreadEnd();
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be created: the count is taken back and the client answered from here. The
      // failed closure has released the slot.
      core_->HandlerThreadEnd();
      SendLast(Response::Text(503, "Service Unavailable"));
    }
  }

  void OnWrite(boost::system::error_code ec, size_t) {
    // Done for failed writes too, or Stop would wait its full time for an answer that can no
    // longer be sent.
    if (counted_) {
      counted_ = false;
      core_->in_flight.fetch_sub(1);
    }
    if (ec) return Close();
    if (!keep_alive_) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return Close();
    }
    // Bytes of a next request that arrived early are still in `reader_`, and are parsed before
    // more are read.
    Read();
  }

  void Close() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  internal::RequestReader reader_;
  std::string out_;
  std::string remote_;
  Server::Core* core_;
  bool keep_alive_ = true;
  bool counted_ = false;
  // Major and minor digits, so 11 is HTTP/1.1. The default serves refusals sent before a request
  // was read.
  unsigned version_ = 11;
};

// In inline mode this returns while the handshake is still under way; on a handler thread it
// blocks until the outcome is known, so there a returned handle means a completed handshake.
Result<std::shared_ptr<WebSocket>> UpgradeImpl::Accept() {
  if (used_) return Error::Msg("websocket: the request was already answered");
  used_ = true;
  if (!internal::IsWebSocketUpgrade(msg_)) {
    Answer400();
    return Error::Msg(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
        "'Connection' header");
  }
  if (inline_) {
    // On the connection's I/O thread already: the handshake goes on from here.
    auto handle = internal::StartWebSocket(session_->ReleaseSocket(), std::move(msg_),
                                           core_->stopped, limits_, nullptr, std::move(slot_),
                                           core_->websocket_registry);
    // The socket has moved out, so the session has nothing left to do and may end.
    session_.reset();
    return handle;
  }
  auto accepted = std::make_shared<internal::Waiter>();
  // Shared with the posted task, which may run after this call has given up. The task then drops
  // the last reference to the handle, which closes the connection.
  auto handle = std::make_shared<std::shared_ptr<WebSocket>>();
  asio::post(session_->executor(), [session = session_, msg = std::move(msg_), accepted, handle,
                                    core = core_, limits = limits_,
                                    slot = std::move(slot_)]() mutable {
    *handle = internal::StartWebSocket(session->ReleaseSocket(), std::move(msg), core->stopped,
                                       limits, accepted, std::move(slot),
                                       core->websocket_registry);
  });
  session_.reset();
  // Waiter checks `stopped` about every 50 ms, so a stop frees this thread long before the 30
  // seconds are over.
  if (!accepted->Wait(std::chrono::seconds(30), *core_->stopped)) {
    return Error::Msg("websocket: handshake did not complete");
  }
  if (auto ec = accepted->ec()) return Error::Msg("websocket: " + ec.message());
  return *handle;
}

void UpgradeImpl::Answer400() {
  if (inline_) return session_->SendLast(Response::Text(400, "Bad Request"));
  // The task holds its own copy of the session pointer, since this object may be gone when it
  // runs.
  asio::post(session_->executor(), [s = session_] { s->SendLast(Response::Text(400, "Bad Request")); });
}

// Called after each WebSocket handler, including one that threw, so a client whose upgrade was
// never decided gets a 400.
void UpgradeImpl::AnswerIfUnused() {
  if (!used_) {
    used_ = true;
    Answer400();
  }
}

// Runs an I/O thread until the server stops. An exception escaping a completion handler unwinds
// that handler, which releases its connection; the thread logs it and serves the others on.
void RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      // Returns normally once the context is stopped. After an exception run() may be called again
      // without a restart.
      return;
    } catch (...) {
      client::Default().Error("[http.Server] connection aborted",
                              {{"error", CurrentExceptionText()}});
    }
  }
}

}  // namespace

// Arms the timer anew only after `fn` returns, so runs of one tick never overlap: a period of 1000
// ms with 200 ms of work repeats about every 1200 ms.
void Server::Core::Arm(Tick* tick) {
  tick->timer->expires_after(tick->period);
  tick->timer->async_wait([this, tick](boost::system::error_code ec) {
    if (ec || stopping.load()) return;
    try {
      tick->fn();
    } catch (...) {
      client::Default().Error("[http.Server] tick aborted", {{"error", CurrentExceptionText()}});
    }
    Arm(tick);
  });
}

void Server::Core::Accept() {
  // Deals connections out in turn: with two contexts they go 0, 1, 0, 1. The socket is created on
  // its target, whose thread then runs its completions.
  asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(target, [this](boost::system::error_code ec, tcp::socket socket) {
    // Stop has closed the acceptor, so the loop ends here without counting or logging an error.
    if (!acceptor->is_open()) return;
    if (!ec) {
      accept_failing = false;
      // The pending read takes a shared pointer, which keeps the session alive after this
      // temporary is gone.
      std::make_shared<Session>(std::move(socket), this)->Run();
      Accept();
      return;
    }
    // The waiting connection stays queued, so an attempt made at once would fail again at once
    // (no descriptor left, say): pause first. Said once per burst of failures.
    client::metrics::Global().HttpAcceptErrors().Increment();
    const auto pause = utils::clock::Scaled(utils::clock::waits::kAcceptErrorPause);
    if (!accept_failing) {
      accept_failing = true;
      client::Default().Error("[http.Server] accept failed, pausing before each next attempt",
                              {{"error", ec.message()},
                               {"pause", utils::clock::FormatDuration(pause)}});
    }
    if (!accept_pause) {
      accept_pause = std::make_unique<asio::steady_timer>(acceptor->get_executor());
    }
    accept_pause->expires_after(pause);
    accept_pause->async_wait([this](boost::system::error_code waited) {
      // Cancelling reports an error, but a timer that had already fired reports none, so the
      // acceptor is checked as well.
      if (!waited && acceptor->is_open()) Accept();
    });
  });
}

// Creates the contexts and guards but no I/O threads, so Listen and Every can use the contexts
// before Start. Counts below 1 are raised to 1.
Server::Server(ServerOptions options) : core_(std::make_unique<Core>()) {
  core_->opts = options;
  core_->opts.blocking_threads = std::max(1, options.blocking_threads);
  core_->blocking = std::make_unique<utils::WorkerPool>(
      "http-blocking", static_cast<size_t>(core_->opts.blocking_threads));
  int n = std::max(1, options.io_threads);
  for (int i = 0; i < n; ++i) {
    core_->iocs.push_back(std::make_unique<asio::io_context>(1));
    core_->guards.push_back(asio::make_work_guard(*core_->iocs.back()));
  }
}

// The order matters: ended I/O threads submit nothing more, then the pool stops, then the detached
// WebSocket handlers are waited for. That last wait has no limit, so such handlers must return
// once their connection ends.
Server::~Server() {
  Stop();
  // The I/O threads have ended, so no handler is submitted any more.
  core_->blocking->Stop();
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->handler_threads == 0; });
}

// Start arms only the ticks it finds, so add them before it. They are spread over the I/O contexts
// and run on those threads, where a slow one delays connections.
void Server::Every(std::chrono::milliseconds period, std::function<void()> tick) {
  auto t = std::make_unique<Core::Tick>();
  // A period of zero would make the timer fire without pause.
  t->period = std::max(period, std::chrono::milliseconds(1));
  t->fn = std::move(tick);
  t->timer = std::make_unique<asio::steady_timer>(*core_->iocs[core_->ticks.size() % core_->iocs.size()]);
  core_->ticks.push_back(std::move(t));
}

// There is one middleware; a second call replaces the first.
void Server::Use(Middleware middleware) { core_->middleware = std::move(middleware); }

// A malformed or duplicate pattern is a mistake in the program, so it prints the reason and aborts
// instead of starting with a route absent.
void Server::Handle(std::string_view method, std::string_view pattern, Handler handler, RunMode mode) {
  Route r;
  r.handler = std::move(handler);
  r.mode = mode;
  if (auto err = core_->router.Add(method, pattern, std::move(r))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

// OnRequest tests for a WebSocket handler first, so `options.mode` decides which thread it runs
// on.
void Server::GetWebSocket(std::string_view pattern, WebSocketHandler handler,
                          WebSocketOptions options) {
  Route r;
  r.websocket = std::move(handler);
  r.websocket_options = options;
  r.mode = RunMode::kOwnThread;
  if (auto err = core_->router.Add("GET", pattern, std::move(r))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

Error Server::Listen(std::string_view host, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Error::Fmt("listen tcp {}:{}: {}", host, port, ec.message());
  tcp::endpoint ep(address, port);
  auto acceptor = std::make_unique<tcp::acceptor>(*core_->iocs[0]);
  auto fail = [&](const char* what) {
    return Error::Fmt("listen tcp {}:{}: {}: {}", host, port, what, ec.message());
  };
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor->bind(ep, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket because port 0 lets the system choose one.
  core_->port = acceptor->local_endpoint(ec).port();
  // Stored only after every step has succeeded; on failure the local acceptor closes its socket.
  core_->acceptor = std::move(acceptor);
  return Error();
}

uint16_t Server::port() const { return core_->port; }

// Works once: a second call, or one after Stop, does nothing.
void Server::Start() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->started || core_->stop_requested) return;
    core_->started = true;
  }
  if (core_->acceptor) {
    // Posted rather than called, so the accept loop's state is touched only by the first context's
    // thread. The task waits there until that thread starts below.
    asio::post(*core_->iocs[0], [core = core_.get()] { core->Accept(); });
  }
  for (auto& tick : core_->ticks) {
    asio::post(tick->timer->get_executor(), [core = core_.get(), t = tick.get()] { core->Arm(t); });
  }
  for (auto& ioc : core_->iocs) {
    core_->threads.emplace_back([ioc = ioc.get()] { RunIo(*ioc); });
  }
}

// Must not be called from an I/O thread, since it waits for those threads and joins them. A second
// caller blocks until the first has finished.
void Server::Stop() {
  Core* core = core_.get();
  {
    std::unique_lock lock(core->mu);
    if (core->stop_requested) {
      core->cv.wait(lock, [&] { return core->finished; });
      return;
    }
    core->stop_requested = true;
  }
  // Set before the wait for requests, so connections answered meanwhile close instead of reading
  // another.
  core->stopping.store(true);
  if (core->acceptor) {
    if (core->started) {
      // The acceptor belongs to the first I/O thread; close it there and wait for that.
      auto closed = std::make_shared<std::promise<void>>();
      asio::post(*core->iocs[0], [core, closed] {
        boost::system::error_code ec;
        core->acceptor->close(ec);
        if (core->accept_pause) core->accept_pause->cancel();
        closed->set_value();
      });
      closed->get_future().wait();
    } else {
      boost::system::error_code ec;
      core->acceptor->close(ec);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + core->opts.shutdown_wait;
  // Polls every 5 ms until no request is in flight or `shutdown_wait` has passed; requests still
  // running then get no answer.
  while (core->started && core->in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // WebSocket connections end while the I/O threads still run, so their owners hear of it.
  if (core->started) internal::EndWebSockets(*core->websocket_registry, std::chrono::seconds(1));
  core->stopped->store(true);
  for (auto& g : core->guards) g.reset();
  // Makes run() return without handling what is still queued, so the steps that need the I/O
  // threads come before this.
  for (auto& ioc : core->iocs) ioc->stop();
  for (auto& t : core->threads) t.join();
  core->threads.clear();
  // Under the lock: a destructor waiting in its own Stop frees the core once it sees `finished`.
  std::lock_guard lock(core->mu);
  core->finished = true;
  core->cv.notify_all();
}

// Blocks until a Stop made elsewhere has finished; it does not start one.
void Server::Wait() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->finished; });
}

// Stop runs on the calling thread, which is free to join the I/O threads.
void Server::ServeUntilSignal() {
  InstallStopSignals();
  Start();
  WaitForStopSignal();
  Stop();
}

}  // namespace trawlmate::http

// The HTTP/1.1 server of the process: routing by method and path (":name" segments and a final
// "*name" catch-all), one global middleware, JSON / text / bytes / attachment answers, WebSocket
// take-over of a connection, and serving until a stop signal.
//
// Threads: a few I/O threads accept, read and write. A route registered with `Get`/`Post` runs
// inline on an I/O thread and must answer quickly without blocking; a route registered with
// `GetBlocking`/`PostBlocking` (runs, waits on other services) runs on a worker of a pool and its
// answer is handed back to the connection, so it never stalls other requests. At most
// `ServerOptions::blocking_threads` blocking handlers run at once; a blocking request beyond them
// is answered 503 at once. A WebSocket route's handler runs on a thread of its own, for as long as
// it keeps the connection, or inline on the I/O thread when its options say so (it then only
// accepts, queues frames and returns). At most `ServerOptions::max_websockets` WebSocket
// connections are open at once; one more upgrade request is answered 503 before the upgrade.
//
// Malformed requests (framing, limits) end their own connection, with 400, 413 or 431 where an
// answer is possible; no error of one connection reaches another.
//
// Registering a route:
//   server.Get("/ping", [](http::Request&) { return http::Response::Json(200, {{"message", "pong"}}); });
//   server.PostBlocking("/run", RunHandler);
//   server.GetWebSocket("/feed", [](http::Request& req, http::Upgrade& up) { ... up.Accept() ... });
// A malformed or duplicate route pattern is a programming error and ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::http {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One request as the handlers see it. Header names compare case-insensitively.
class Request {
 public:
  Request() = default;
  // `target` is the request target as sent ("/a%20b/../c?x=1"): the path is percent-decoded and
  // cleaned of "." and ".." steps and repeated slashes for routing; the query is kept raw.
  Request(std::string method, std::string target);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }

  // Query parameters in order, decoded ("+" is a space); `Query` gives the first value of a key.
  const KeyValues& QueryParams() const;
  std::optional<std::string> Query(std::string_view key) const;

  const std::vector<HeaderField>& headers() const { return headers_; }
  void AddHeader(std::string name, std::string value);
  // The first value of the header; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The media type without parameters, lower-case ("application/json").
  std::string ContentType() const;

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

  // Route parameters: ":id" gives the segment, "*filepath" the rest of the path with its leading
  // slash ("/js/dash.js" for "/assets/*filepath" and "/assets/js/dash.js").
  std::string_view Param(std::string_view name) const;
  KeyValues& params() { return params_; }

  const std::string& remote_address() const { return remote_address_; }
  void set_remote_address(std::string a) { remote_address_ = std::move(a); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  std::vector<HeaderField> headers_;
  std::string body_;
  KeyValues params_;
  std::string remote_address_;
  mutable std::optional<KeyValues> query_;
};

// One answer. The server adds Content-Length, Date and Connection itself.
struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one of the given value.
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;

  // JSON in the program's wire form, "application/json; charset=utf-8".
  static Response Json(int status, const Value& v);
  // Plain text, "text/plain; charset=utf-8".
  static Response Text(int status, std::string text);
  // Bytes with the given content type (no Content-Type header when it is empty).
  static Response Data(int status, std::string_view content_type, std::string bytes);
  // The file at `path` as a download named `file_name` (Content-Disposition attachment, content
  // type of its extension); 404 with the read error's text when it cannot be read.
  static Response Attachment(const std::string& path, std::string_view file_name);
  // The Content-Disposition value offering a download named `file_name`:
  // attachment; filename="file_name" (quotes and backslashes escaped, control characters dropped).
  static std::string AttachmentDisposition(std::string_view file_name);
  // The answer for a path no route serves: 404 "404 page not found".
  static Response NotFound();
};

using Handler = std::function<Response(Request&)>;

// A text frame queued on WebSocket connections; one frame is shared by every connection it is
// queued on.
using Frame = std::shared_ptr<const std::string>;

// A WebSocket connection taken over from the server. The server reads from it only to answer
// control frames (ping, close); data frames are read and dropped, and a message larger than the
// route's `read_limit` closes the connection. Frames go out in the order they were given, from the
// connection's outbox, written by its I/O thread.
//
// `SendText` queues a frame and blocks until it is written (or fails after the route's write
// time-out), so it must never be called on an I/O thread. `Queue` only appends the frame and
// returns; it never blocks and may be called under a lock and on any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual Error SendText(std::string_view text) = 0;
  // Starts a normal close and returns; the connection ends once the close is done (or failed).
  // Frames not yet started are dropped. Further sends fail.
  virtual Error Close() = 0;
  // Appends a frame to the outbox. Fails (kind kConnectionClosed) when the connection has ended,
  // and when the frame would take the outbox beyond the route's `outbox_limit` bytes or the oldest
  // frame still queued (the one being written included) has waited longer than the route's write
  // time-out: the connection is then closed at once, without a close handshake. A connection
  // whose sends never wait may keep this default.
  virtual Error Queue(Frame frame) { return SendText(*frame); }
  // `ended` runs once, on an I/O thread, after the connection has ended for whatever reason (peer's
  // close, a failed read or write, a refused frame, the idle rule, a stop of the server); at once
  // on the caller's thread when it has ended already. It must not block. The default never calls it.
  virtual void OnClosed(std::function<void()> ended) { (void)ended; }
};

// Handed to a WebSocket route: `Accept` completes the handshake (every origin accepted, no
// subprotocol, no compression). A request that is no WebSocket handshake is answered 400 and
// `Accept` fails; if the route returns without accepting, the request is answered 400 as well.
// On a route whose handler runs inline, `Accept` returns the connection at once: the handshake
// completes on the I/O thread afterwards, frames queued meanwhile go out after it, and a failed
// handshake ends the connection (see OnClosed).
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  virtual Result<std::shared_ptr<WebSocket>> Accept() = 0;
};
using WebSocketHandler = std::function<void(Request&, Upgrade&)>;

struct WebSocketOptions {
  // How long one blocking send may take before it fails and the connection is closed, and how
  // long a queued frame may wait in the outbox; zero takes the server's `write_timeout`. A peer
  // that stops reading then costs a sender at most this long.
  std::chrono::milliseconds write_timeout{0};
  // The largest message a client may send (clients of these routes send control frames only).
  size_t read_limit = 4 << 10;
  // Bytes of frames queued and not yet written that a connection may hold.
  size_t outbox_limit = 4 << 20;
  // When nothing arrives from the client for half this long the server sends a ping; when nothing
  // (not even the pong) arrives for this long the connection is closed. Zero: no idle rule.
  std::chrono::milliseconds idle_timeout{0};
  // kOwnThread: the handler runs on a thread of its own and may block (blocking sends);
  // kInline: the handler runs on the I/O thread, must return at once and uses `Queue` only.
  enum class Mode { kOwnThread, kInline } mode = Mode::kOwnThread;
};

// Runs before routing for every request, routed or not. It may put headers in `out` (they are
// added to whatever answer the request gets) or answer at once by filling `out` and returning
// true (no route runs then).
using Middleware = std::function<bool(const Request&, Response& out)>;

enum class RunMode { kInline, kOwnThread };

struct ServerOptions {
  int io_threads = 2;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(3);
  std::chrono::milliseconds write_timeout = std::chrono::minutes(3);
  size_t body_limit = 4 << 20;
  // The request line with the header fields, and apart from them each chunk line and the
  // trailer of a chunked body, are each refused with 431 beyond this many bytes.
  size_t header_limit = 8 << 10;
  // Blocking handlers that may run at once; one more is answered 503.
  int blocking_threads = 64;
  // How long a stop waits for requests in progress before closing everything.
  std::chrono::milliseconds shutdown_wait = std::chrono::seconds(5);
  // WebSocket connections open at once (routed upgrade requests included); one more is answered
  // 503 before the upgrade.
  int max_websockets = 10'000;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops, then waits for the handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Use(Middleware middleware);

  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RunMode mode = RunMode::kInline);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void GetBlocking(std::string_view pattern, Handler h) {
    Handle("GET", pattern, std::move(h), RunMode::kOwnThread);
  }
  void PostBlocking(std::string_view pattern, Handler h) {
    Handle("POST", pattern, std::move(h), RunMode::kOwnThread);
  }
  void GetWebSocket(std::string_view pattern, WebSocketHandler handler,
                    WebSocketOptions options = {});

  // Calls `tick` on an I/O thread every `period` from Start until Stop. `tick` must return
  // quickly and must not block. Call before Start.
  void Every(std::chrono::milliseconds period, std::function<void()> tick);

  // Binds and listens ("0.0.0.0" for every interface; port 0 picks a free port).
  Error Listen(std::string_view host, uint16_t port);
  uint16_t port() const;
  // Starts the I/O threads; returns at once.
  void Start();
  // Graceful stop from any thread but an I/O thread: no new connections, requests in progress
  // get up to `shutdown_wait` to finish, then every connection is closed and the I/O threads end.
  void Stop();
  // Blocks until the server has stopped.
  void Wait();
  // Start, wait for SIGINT or SIGTERM (see InstallStopSignals), then Stop.
  void ServeUntilSignal();

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

// Installs the SIGINT/SIGTERM handlers that WaitForStopSignal waits on. Call it early in main;
// it blocks no signal mask, so child processes start with default signal handling.
void InstallStopSignals();
// Blocks until the first SIGINT or SIGTERM after InstallStopSignals; returns the signal.
int WaitForStopSignal();

// "/a//b/./c/../d/" -> "/a/b/d/": an absolute path without "." and ".." steps; ".." never
// climbs above the root.
std::string CleanPath(std::string_view path);

}  // namespace trawlmate::http

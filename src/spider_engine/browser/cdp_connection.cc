#include "spider_engine/browser/cdp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "spider_engine/browser/cdp_stats.h"
#include "spider_engine/browser/wake_fd.h"
#include "utils/pool/worker_pool.h"
#include "utils/strings/strings.h"
#include "utils/value/depth.h"

namespace trawlmate::spider_engine::browser {

using namespace std::chrono_literals;

namespace {
// Screenshots and response bodies of several megabytes arrive as one message.
constexpr uint64_t kMaxMessage = 1ull << 30;
// The reading thread looks at its caller's context at least this often even without a wake-up;
// that only matters for a context whose end does not call Interrupt, as a tab's contexts do.
constexpr auto kReadSlice = 1s;
// A thread waiting for the reading thread looks again at least this often: a wake-up can slip in
// between its last look at what it waits for and its wait.
constexpr auto kFollowSlice = 100ms;
// A frame that cannot be written for this long means the browser stopped reading: the connection
// is given up rather than letting the sender hang.
constexpr int kWriteStallSeconds = 10;
constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kClosedEvent = "Trawlmate.connectionClosed";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The Sec-WebSocket-Accept value a server must answer to `key`.
std::string AcceptFor(const std::string& key) {
  std::string text = key + std::string(kWebSocketGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return utils::strings::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    seed = static_cast<uint64_t>(utils::clock::SteadyNow().time_since_epoch().count());
  }
  return seed | 1;
}

std::string SystemError(int err) { return std::strerror(err); }

// `until`, or the context's deadline when that comes first.
utils::clock::SteadyTime WaitLimit(const utils::ContextPtr& ctx, utils::clock::SteadyTime until) {
  if (ctx && ctx->Deadline() && *ctx->Deadline() < until) return *ctx->Deadline();
  return until;
}

// The poll time-out that lasts until `until`, rounded up to a whole millisecond.
int PollMs(utils::clock::SteadyTime until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - utils::clock::SteadyNow());
  return static_cast<int>(std::max(left, 0ms).count());
}

}  // namespace

struct CdpConnection::Impl {
  struct Listener {
    uint64_t id;
    std::vector<std::string> methods;
    CdpListener fn;
    bool Wants(std::string_view method) const {
      return std::find(methods.begin(), methods.end(), method) != methods.end();
    }
  };
  using Listeners = std::vector<Listener>;

  int fd = -1;
  WakeFd wake;  // Interrupt wakes the reading thread out of its poll
  std::atomic<std::thread::id> reader_id{};  // the thread reading for everyone now

  // Received bytes not yet taken as frames: [start, end) of `in`. The reading thread only.
  std::vector<char> in;
  size_t start = 0;
  size_t end = 0;
  std::string fragments;  // a message arriving in several frames
  bool fragmented = false;

  std::mutex wmu;  // one frame written at a time
  uint64_t mask_state = RandomSeed();

  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;  // a thread holds the turn to read
  std::unordered_map<int64_t, PendingPtr> pending;
  std::unordered_map<std::string, Error> failed_sessions;  // see FailSession
  bool closed = false;
  std::string close_reason;
  std::string stop_reason;  // why the socket was shut from our side, if it was
  std::atomic<int64_t> next_id{1};

  std::mutex lmu;
  // Held while listeners run, so that a removed listener is known to be out of use.
  std::mutex dispatch_mu;
  std::shared_ptr<const Listeners> listeners = std::make_shared<Listeners>();
  uint64_t next_listener = 1;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Shuts the socket from our side; the next reading turn sees it and fails the connection with
  // `reason`.
  void Stop(const std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (stop_reason.empty()) stop_reason = reason;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  uint32_t NextMask() {
    // xorshift64: a client masks every frame; the key only has to vary, not be secret, here.
    mask_state ^= mask_state << 13;
    mask_state ^= mask_state >> 7;
    mask_state ^= mask_state << 17;
    return static_cast<uint32_t>(mask_state >> 16);
  }

  // Writes one frame; `payload` is masked in place. False when the socket failed.
  bool WriteFrame(uint8_t opcode, std::string& payload) {
    std::lock_guard lock(wmu);
    unsigned char head[14];
    size_t h = 0;
    head[h++] = static_cast<unsigned char>(0x80 | opcode);
    const uint64_t n = payload.size();
    if (n < 126) {
      head[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<unsigned char>(n >> 8);
      head[h++] = static_cast<unsigned char>(n);
    } else {
      head[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(n >> (8 * i));
    }
    unsigned char key[4];
    uint32_t mask = NextMask();
    std::memcpy(key, &mask, 4);
    std::memcpy(head + h, key, 4);
    h += 4;
    uint64_t wide = 0;
    for (int i = 0; i < 8; ++i) wide |= static_cast<uint64_t>(key[i & 3]) << (8 * i);
    char* data = payload.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      word ^= wide;
      std::memcpy(data + i, &word, 8);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);

    iovec iov[2] = {{head, h}, {data, n}};
    int count = 2;
    iovec* at = iov;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = at;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        Stop(err == EAGAIN || err == EWOULDBLOCK ? "write stalled"
                                                 : "write error: " + SystemError(err));
        return false;
      }
      auto left = static_cast<size_t>(sent);
      while (count > 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --count;
      }
      if (count > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
    return true;
  }

  // Waits until `until` for news on the connection. When no other thread is reading, the caller
  // takes the turn and reads for everyone: replies go to their callers, events to the listeners,
  // on this thread. Otherwise it waits until the reading thread has passed on what it got.
  void Turn(utils::clock::SteadyTime until, const Pending* want) {
    std::unique_lock lock(mu);
    if (want != nullptr && want->done) return;
    if (reading || closed) {
      cv.wait_until(lock, std::min(until, utils::clock::SteadyNow() + kFollowSlice));
      return;
    }
    reading = true;
    reader_id.store(std::this_thread::get_id());
    lock.unlock();
    ReadTurn(until);
    lock.lock();
    reader_id.store(std::thread::id());
    reading = false;
    cv.notify_all();
  }

  // Dispatches the complete messages already received or, when there are none, waits up to
  // `until` for the socket (or a wake-up) and dispatches what came.
  void ReadTurn(utils::clock::SteadyTime until) {
    std::string reason;
    int taken = TakeFrames(&reason);
    if (taken > 0) return;
    if (taken == 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      if (::poll(fds, 2, PollMs(until)) <= 0) return;
      if (fds[1].revents != 0) wake.Drain();
      if (fds[0].revents == 0) return;
      ssize_t n = ::recv(fd, in.data() + end, in.size() - end, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n > 0) {
        end += static_cast<size_t>(n);
        if (TakeFrames(&reason) >= 0) return;
      } else {
        // A socket that ended because we shut it ends for our reason; what the browser said
        // (a close frame, a bad frame) stands as it is.
        reason = n == 0 ? "end of stream" : SystemError(errno);
        std::lock_guard lock(mu);
        if (!stop_reason.empty()) reason = stop_reason;
      }
    }
    Fail(reason);
  }

  // Dispatches every complete frame received; the number of messages, or -1 when the connection
  // must end (`reason` tells why). Leaves room in `in` for the next receive.
  int TakeFrames(std::string* reason) {
    int messages = 0;
    auto fail = [&](std::string why) {
      *reason = std::move(why);
      return -1;
    };
    for (;;) {
      size_t avail = end - start;
      if (avail < 2) break;
      const auto* b = reinterpret_cast<const unsigned char*>(in.data() + start);
      const bool fin = (b[0] & 0x80) != 0;
      const uint8_t opcode = b[0] & 0x0F;
      const bool masked = (b[1] & 0x80) != 0;
      uint64_t len = b[1] & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        head = 10;
      }
      if (masked) head += 4;
      if (len > kMaxMessage || fragments.size() + len > kMaxMessage) return fail("message too big");
      if (avail < head + len) {
        // Make room for the whole frame, so a big one arrives in few large reads.
        size_t need = head + static_cast<size_t>(len);
        if (in.size() - start < need) {
          std::memmove(in.data(), in.data() + start, avail);
          start = 0;
          end = avail;
          if (in.size() < need) in.resize(need);
        }
        break;
      }
      char* payload = in.data() + start + head;
      if (masked) {
        const unsigned char* key = b + head - 4;
        for (uint64_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
      }
      start += head + static_cast<size_t>(len);
      const auto size = static_cast<size_t>(len);
      switch (opcode) {
        case kText:
        case kBinary:
          if (fragmented) return fail("bad frame: a new message inside a fragmented one");
          if (fin) {
            Message(payload, size);
            ++messages;
          } else {
            fragments.assign(payload, size);
            fragmented = true;
          }
          break;
        case kContinuation:
          if (!fragmented) return fail("bad frame: continuation without a message");
          fragments.append(payload, size);
          if (fin) {
            fragmented = false;
            Message(fragments.data(), fragments.size());
            ++messages;
            fragments.clear();
            if (fragments.capacity() > kReadChunk) fragments.shrink_to_fit();
          }
          break;
        case kPing: {
          std::string pong(payload, size);
          WriteFrame(kPong, pong);
          break;
        }
        case kPong:
          break;
        case kClose: {
          std::string reply(payload, std::min<size_t>(size, 2));
          WriteFrame(kClose, reply);
          return fail("closed by the browser");
        }
        default:
          return fail("bad frame: opcode " + std::to_string(opcode));
      }
    }
    if (start == end) {
      start = end = 0;
      // A big message is done with; its buffer is not kept.
      if (in.size() > 4 * kReadChunk) {
        in.resize(kReadChunk);
        in.shrink_to_fit();
      }
    }
    if (in.size() - end < kReadChunk / 4) {
      std::memmove(in.data(), in.data() + start, end - start);
      end -= start;
      start = 0;
      if (in.size() - end < kReadChunk / 4) in.resize(end + kReadChunk);
    }
    return messages;
  }

  void Message(const char* data, size_t size) {
    // The browser writes an event's method first: an event that no listener wants is not parsed.
    constexpr std::string_view kEventStart = "{\"method\":\"";
    std::string_view text(data, size);
    if (text.starts_with(kEventStart)) {
      size_t quote = text.find('"', kEventStart.size());
      if (quote != std::string_view::npos &&
          !Wanted(text.substr(kEventStart.size(), quote - kEventStart.size()))) {
        return;
      }
    }
    Value msg = Value::parse(data, data + size, nullptr, false);
    if (!msg.is_discarded()) Dispatch(std::move(msg));
  }

  void Dispatch(Value msg) {
    // What a page gives back is bounded in depth here, where it enters, like every value read
    // from outside: a reply nested deeper fails its command, such an event is dropped. (Parsing
    // and dropping a value never recurse; the walks of values further on do.) The envelope of a
    // reply ({"result":{"result":{"value":...}}}) adds a few levels of its own.
    constexpr size_t kEnvelopeDepth = 4;
    const bool tooDeep = NestedDeeper(msg, kMaxValueDepth + kEnvelopeDepth);
    auto id_it = msg.find("id");
    if (id_it != msg.end() && id_it->is_number()) {
      int64_t id = id_it->get<int64_t>();
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      Pending& p = *it->second;
      if (tooDeep) {
        p.err = Error::Fmt("the browser's reply is nested deeper than {} levels", kMaxValueDepth);
      } else if (auto e = msg.find("error"); e != msg.end()) {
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
    if (tooDeep || m == msg.end() || !m->is_string()) return;
    static const Value kEmpty = Value::object();
    auto params = msg.find("params");
    std::string session;
    if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) session = *s;
    Emit(m->get_ref<const std::string&>(), params != msg.end() ? *params : kEmpty, session);
  }

  bool Wanted(std::string_view method) {
    std::lock_guard lock(lmu);
    return std::any_of(listeners->begin(), listeners->end(),
                       [&](const Listener& l) { return l.Wants(method); });
  }

  void Emit(std::string_view method, const Value& params, std::string_view session) {
    std::shared_ptr<const Listeners> snapshot;
    {
      std::lock_guard lock(lmu);
      snapshot = listeners;
    }
    CdpEvent ev{method, params, session};
    std::lock_guard dispatching(dispatch_mu);
    for (const Listener& l : *snapshot) {
      if (!l.Wants(method)) continue;
      try {
        l.fn(ev);
      } catch (...) {
        utils::ReportAbort("cdp-listener", utils::DescribeCurrentException());
      }
    }
  }

  // Ends the connection: listeners hear of it first, then every waiting command fails, so a
  // caller that sees its command fail finds the listeners already told.
  void Fail(const std::string& reason) {
    std::unordered_map<int64_t, PendingPtr> failing;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      close_reason = reason;
      failing.swap(pending);
    }
    ::shutdown(fd, SHUT_RDWR);
    static const Value kEmpty = Value::object();
    Emit(kClosedEvent, kEmpty, "");
    {
      std::lock_guard lock(mu);
      for (auto& [id, p] : failing) {
        p->err = Error::Of(ErrorKind::kConnectionClosed, "websocket closed: " + reason);
        p->done = true;
      }
    }
    cv.notify_all();
  }

  // The client side of the opening handshake; bytes after the answer stay in `in`.
  Error Handshake(const std::string& host, const std::string& path, const utils::ContextPtr& ctx) {
    unsigned char nonce[16];
    uint64_t a = RandomSeed(), b = RandomSeed() ^ mask_state;
    std::memcpy(nonce, &a, 8);
    std::memcpy(nonce + 8, &b, 8);
    const std::string key =
        utils::strings::Base64Encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Msg(SystemError(errno));
      }
      off += static_cast<size_t>(n);
    }
    in.resize(kReadChunk);
    size_t header_end = std::string_view::npos;
    while (header_end == std::string_view::npos) {
      if (ctx) {
        if (Error err = ctx->Err()) return err;
      }
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, PollMs(WaitLimit(ctx, utils::clock::SteadyNow() + 100ms)));
      if (ready < 0 && errno != EINTR) return Error::Msg(SystemError(errno));
      if (ready <= 0) continue;
      if (end == in.size()) return Error::Msg("handshake answer too long");
      ssize_t n = ::recv(fd, in.data() + end, in.size() - end, 0);
      if (n == 0) return Error::Msg("end of stream");
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Msg(SystemError(errno));
      }
      end += static_cast<size_t>(n);
      header_end = std::string_view(in.data(), end).find("\r\n\r\n");
    }
    std::string_view answer(in.data(), header_end + 2);
    start = header_end + 4;
    size_t eol = answer.find("\r\n");
    std::string_view status = answer.substr(0, eol);
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
      return Error::Fmt("unexpected answer [{}]", status);
    }
    bool upgrade = false;
    std::string accept;
    for (size_t pos = eol + 2; pos < answer.size();) {
      size_t next = answer.find("\r\n", pos);
      std::string_view line = answer.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (utils::strings::EqualFold(name, "upgrade"))
        upgrade = utils::strings::EqualFold(value, "websocket");
      if (utils::strings::EqualFold(name, "sec-websocket-accept")) accept = value;
    }
    if (!upgrade) return Error::Msg("the answer does not upgrade to websocket");
    if (accept != AcceptFor(key)) return Error::Msg("wrong Sec-WebSocket-Accept");
    return Error();
  }
};

CdpConnection::CdpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  std::string_view port_text(hostport.data() + colon + 1, hostport.size() - colon - 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return Error::Fmt("[Cdp] bad endpoint:[{}]", ws_url);
  }
  if (ctx) {
    if (Error err = ctx->Err()) return err;
  }
  auto impl = std::make_shared<Impl>();
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0 || impl->wake.fd() < 0) {
    return Error::Fmt("[Cdp] connect:[{}] error:[{}]", ws_url, SystemError(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Error::Fmt("[Cdp] connect:[{}] error:[{}]", ws_url, SystemError(errno));
  }
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval stall{kWriteStallSeconds, 0};
  ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  if (Error err = impl->Handshake("127.0.0.1:" + std::to_string(port), path, ctx)) {
    return Error::Fmt("[Cdp] handshake:[{}] error:[{}]", ws_url, err);
  }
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
  p->session_id = session_id;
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
      p->err = Error::Of(ErrorKind::kConnectionClosed, "websocket closed: " + impl_->close_reason);
      return p;
    }
    if (!session_id.empty()) {
      auto it = impl_->failed_sessions.find(p->session_id);
      if (it != impl_->failed_sessions.end()) {
        p->done = true;
        p->err = it->second;
        return p;
      }
    }
    impl_->pending.emplace(id, p);
  }
  // A failed write shuts the socket; the next reading turn fails this command with the others.
  impl_->WriteFrame(kText, text);
  return p;
}

Result<Value> CdpConnection::Await(const utils::ContextPtr& ctx, const PendingPtr& p) {
  // Kept alive here: a listener that runs during this wait may drop the connection.
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    {
      std::lock_guard lock(impl->mu);
      if (p->done) {
        if (p->err) return p->err;
        return std::move(p->result);
      }
    }
    // Looked at without the lock: ending a context runs its callbacks, which may wake us.
    if (ctx && ctx->Done()) {
      std::lock_guard lock(impl->mu);
      if (p->done) continue;
      // Forget the command; a late reply finds nobody waiting.
      for (auto it = impl->pending.begin(); it != impl->pending.end(); ++it) {
        if (it->second == p) {
          impl->pending.erase(it);
          break;
        }
      }
      return ctx->Err();
    }
    impl->Turn(WaitLimit(ctx, utils::clock::SteadyNow() + kReadSlice), p.get());
  }
}

void CdpConnection::WaitEvents(const utils::ContextPtr& ctx, utils::clock::SteadyTime until) {
  std::shared_ptr<Impl> impl = impl_;
  if (ctx && ctx->Done()) return;
  impl->Turn(WaitLimit(ctx, std::min(until, utils::clock::SteadyNow() + kReadSlice)), nullptr);
}

Result<Value> CdpConnection::Call(const utils::ContextPtr& ctx, std::string_view method,
                                  Value params, std::string_view session_id) {
  return Await(ctx, Send(method, std::move(params), session_id));
}

uint64_t CdpConnection::AddListener(std::vector<std::string> methods, CdpListener listener) {
  std::lock_guard lock(impl_->lmu);
  uint64_t id = impl_->next_listener++;
  auto next = std::make_shared<Impl::Listeners>(*impl_->listeners);
  next->push_back({id, std::move(methods), std::move(listener)});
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
      if (entry.id != id) next->push_back(entry);
    }
    impl_->listeners = std::move(next);
  }
  // Once an event being dispatched now is through, the listener is never called again (a
  // listener removing itself on the reading thread needs no wait).
  if (impl_->reader_id.load() != std::this_thread::get_id()) {
    std::lock_guard wait(impl_->dispatch_mu);
  }
  old.reset();
}

size_t CdpConnection::ListenerCount() const {
  std::lock_guard lock(impl_->lmu);
  return impl_->listeners->size();
}

void CdpConnection::FailSession(std::string_view session_id, Error err) {
  Impl& c = *impl_;
  {
    std::lock_guard lock(c.mu);
    auto [it, added] = c.failed_sessions.try_emplace(std::string(session_id), err);
    if (!added) return;
    for (auto p = c.pending.begin(); p != c.pending.end();) {
      if (p->second->session_id == session_id) {
        p->second->err = err;
        p->second->done = true;
        p = c.pending.erase(p);
      } else {
        ++p;
      }
    }
    c.cv.notify_all();
  }
  // A thread waiting in the reading turn (for another reply, or for events) looks again.
  c.wake.Wake();
}

Error CdpConnection::SessionErr(std::string_view session_id) const {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) {
    return Error::Of(ErrorKind::kConnectionClosed, "websocket closed: " + impl_->close_reason);
  }
  auto it = impl_->failed_sessions.find(std::string(session_id));
  return it != impl_->failed_sessions.end() ? it->second : Error();
}

void CdpConnection::ForgetSession(std::string_view session_id) {
  std::lock_guard lock(impl_->mu);
  impl_->failed_sessions.erase(std::string(session_id));
}

void CdpConnection::Interrupt() {
  // Without the lock: this runs from context callbacks, which may fire inside a waiting call. A
  // wake-up that comes just before a caller waits is made up by the caller's wait slice; the
  // reading thread finds the eventfd set in its next poll.
  impl_->wake.Wake();
  impl_->cv.notify_all();
}

bool CdpConnection::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void CdpConnection::Close() {
  if (!impl_) return;
  Impl& c = *impl_;
  c.Stop("connection closed");
  // A listener closing its own connection: the reading turn it runs in sees the shut socket.
  if (c.reader_id.load() == std::this_thread::get_id()) return;
  // Once a thread reading now has let go, no listener runs any more; the end is failed here.
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !c.reading; });
  if (c.closed) return;
  c.reading = true;
  c.reader_id.store(std::this_thread::get_id());
  std::string reason = c.stop_reason;
  lock.unlock();
  c.Fail(reason);
  lock.lock();
  c.reader_id.store(std::thread::id());
  c.reading = false;
  c.cv.notify_all();
}

}  // namespace trawlmate::spider_engine::browser

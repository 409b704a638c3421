/*
 * Runs Redis commands over a blocking socket: hiredis connects, formats and parses, while the code
 * here sends, keeps deadlines and limits sizes. Open connects, installs the array limit, sets the
 * time-out and then runs AUTH and SELECT as needed. Command and Pipeline both go through Exchange,
 * which writes the whole batch and then reads one reply per command, in order. Fail sets broken_,
 * after which Exchange refuses to run. Pool keeps idle connections under its mutex, and a Lease
 * returns its connection when destroyed or assigned over.
 */
#include "client/redis.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include <hiredis/hiredis.h>

#include "client/metrics.h"

namespace trawlmate::client::redis {

namespace {

std::atomic<uint64_t> g_round_trips{0};

// At least a millisecond (zero would mean none to hiredis), at most a day.
std::chrono::milliseconds Bounded(std::chrono::milliseconds timeout) {
  return std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(1),
                                               std::chrono::hours(24));
}

// The part below a second becomes microseconds: 1500 ms gives 1 s and 500000 us, and 0 ms, raised
// to 1, gives 0 s and 1000 us.
timeval ToTimeval(std::chrono::milliseconds timeout) {
  int64_t ms = Bounded(timeout).count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// hiredis allocates an array's element list as soon as it reads the count, before any element
// arrives, so the count is checked there. A refusal reaches us as REDIS_ERR_OOM.
const redisReplyObjectFunctions* g_default_functions = nullptr;

void* CreateBoundedArray(const redisReadTask* task, int elements) {
  if (elements > kMaxArrayElements) return nullptr;
  return g_default_functions->createArray(task, elements);
}

// The table is built once, on the first call, and shared by the connections; later calls ignore
// their argument. The defaults are saved inside the initialiser, so they are in place before
// CreateBoundedArray can run.
redisReplyObjectFunctions* BoundedFunctions(redisReplyObjectFunctions* defaults) {
  static redisReplyObjectFunctions bounded = [defaults] {
    g_default_functions = defaults;
    redisReplyObjectFunctions f = *defaults;
    f.createArray = CreateBoundedArray;
    return f;
  }();
  return &bounded;
}

// Copies r and what it holds into out, calling itself for array elements. depth is the number of
// arrays around r: the top level is 0, so an array inside 15 others passes and one inside 16 is
// refused, which also bounds the recursion. Types outside the cases return false.
bool Convert(const redisReply& r, int depth, Reply* out) {
  switch (r.type) {
    case REDIS_REPLY_NIL:
      out->type = Reply::Type::kNil;
      return true;
    case REDIS_REPLY_INTEGER:
      out->type = Reply::Type::kInteger;
      out->integer = r.integer;
      return true;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out->type = r.type == REDIS_REPLY_STRING   ? Reply::Type::kString
                  : r.type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                                 : Reply::Type::kError;
      out->str.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_ARRAY:
      if (depth >= kMaxReplyDepth) return false;
      out->type = Reply::Type::kArray;
      out->elements.resize(r.elements);
      for (size_t i = 0; i < r.elements; ++i) {
        if (!Convert(*r.element[i], depth + 1, &out->elements[i])) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Address> ParseUrl(const std::string& url) { return global_var::ParseRedisUrl(url); }

std::string RedactedUrl(const std::string& url) { return global_var::RedactRedisUrl(url); }

uint64_t RoundTrips() { return g_round_trips.load(std::memory_order_relaxed); }

Connection::Connection(redisContext* ctx, std::string redacted_url)
    : ctx_(ctx), redacted_url_(std::move(redacted_url)) {}

Connection::~Connection() { redisFree(ctx_); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url,
                                                     std::chrono::milliseconds timeout) {
  auto address = ParseUrl(url);
  if (!address.ok()) return address.err;
  const Address& a = address.value;
  std::string redacted = RedactedUrl(url);
  redisContext* ctx = redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(timeout));
  if (ctx == nullptr || ctx->err != 0) {
    std::string why = ctx == nullptr ? "out of memory" : ctx->errstr;
    redisFree(ctx);
    return Error::Of(ErrorKind::kConnectionClosed, "cannot connect to " + redacted + ": " + why);
  }
  ctx->reader->fn = BoundedFunctions(ctx->reader->fn);
  std::unique_ptr<Connection> conn(new Connection(ctx, redacted));
  // timeout_ starts at zero, which a clamped value never equals, so this call takes effect.
  // Without it the deadlines in Exchange would have passed as soon as they were set.
  conn->SetTimeout(timeout);

  std::vector<std::vector<std::string>> setup;
  if (!a.password.empty()) {
    setup.push_back(a.user.empty() ? std::vector<std::string>{"AUTH", a.password}
                                   : std::vector<std::string>{"AUTH", a.user, a.password});
  }
  if (a.db != 0) setup.push_back({"SELECT", std::to_string(a.db)});
  for (const auto& command : setup) {
    // A refused AUTH or SELECT leaves nothing to use: to the caller it is a connection refused.
    if (auto reply = conn->Command(command); !reply.ok()) {
      // Names only the command, not its arguments: those of AUTH include the password.
      return Error::Of(ErrorKind::kConnectionClosed, "cannot connect to " + redacted + ": " +
                                                         command[0] + ": " + reply.err.message());
    }
  }
  return conn;
}

void Connection::SetTimeout(std::chrono::milliseconds timeout) {
  timeout = Bounded(timeout);
  if (timeout == timeout_ || broken_) return;
  timeout_ = timeout;
  if (redisSetTimeout(ctx_, ToTimeval(timeout)) != REDIS_OK) {
    (void)Fail(ErrorKind::kConnectionClosed, "cannot set the time-out");  // seen by the next call
  }
}

Error Connection::Fail(ErrorKind kind, const std::string& what) {
  broken_ = true;
  return Error::Of(kind, redacted_url_ + ": " + what);
}

bool Connection::Stale() const {
  // An idle connection has nothing to read: readable means closed by the server (or out of step).
  pollfd p{ctx_->fd, POLLIN, 0};
  // With a zero wait poll returns at once, so Take can call this while holding its lock. A poll
  // error, -1, also counts as stale.
  return broken_ || ::poll(&p, 1, 0) != 0;
}

Result<Reply> Connection::Command(const std::vector<std::string>& args) {
  auto replies = Exchange(std::span(&args, 1));
  if (!replies.ok()) return replies.err;
  Reply reply = std::move(replies.value.front());
  if (reply.error()) {
    // Built before reply is moved from, because it reads reply.str.
    Error err = Error::Of(ErrorKind::kOther, reply.str);
    return Result<Reply>(std::move(reply), std::move(err));
  }
  return reply;
}

// A failure part way drops the replies already read, though the server may have run any of the
// commands, so a blind retry can repeat their effects.
Result<std::vector<Reply>> Connection::Pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  return Exchange(commands);
}

Result<std::vector<Reply>> Connection::Exchange(
    std::span<const std::vector<std::string>> commands) {
  if (broken_) {
    return Error::Of(ErrorKind::kConnectionClosed, redacted_url_ + ": the connection is broken");
  }
  if (commands.empty()) return std::vector<Reply>{};
  // The whole batch is checked before anything is sent, so a bad command leaves the connection in
  // step. INT_MAX is the limit because hiredis takes the argument count as an int.
  for (const auto& args : commands) {
    if (args.empty() || args.size() > INT_MAX) {
      return Error::Of(ErrorKind::kMalformed, "redis: a command with no or too many arguments");
    }
  }
  // The error of a failed hiredis call: a reply it could not parse or that we refused is out of
  // bounds; anything else (closed, reset, timed out) is a lost connection.
  auto lost = [this] {
    if (ctx_->err == REDIS_ERR_OOM) {
      return Fail(ErrorKind::kMalformed, "an array over " + std::to_string(kMaxArrayElements) +
                                             " elements (or out of memory)");
    }
    bool bad_reply = ctx_->err == REDIS_ERR_PROTOCOL;
    return Fail(bad_reply ? ErrorKind::kMalformed : ErrorKind::kConnectionClosed, ctx_->errstr);
  };

  // hiredis formats the commands, but the sending is ours: it writes with write(), which raises
  // SIGPIPE on a socket the server reset, and the process does not ignore that signal.
  std::string wire;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& args : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    // hiredis allocates the text and n is its length: {"SELECT", "2"} becomes *2, $6, SELECT, $1
    // and 2, each followed by CR LF, 23 bytes in all. Passing lengths keeps zero bytes in
    // arguments intact.
    char* formatted = nullptr;
    int n = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(),
                                   lengths.data());
    if (n < 0) return Error::Of(ErrorKind::kOther, "redis: out of memory formatting a command");
    wire.append(formatted, static_cast<size_t>(n));
    redisFreeCommand(formatted);
  }
  g_round_trips.fetch_add(1, std::memory_order_relaxed);
  metrics::Global().RedisRoundTrips().Increment();
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  // send may take only part of the data, so the loop resumes at sent. The deadline covers the
  // whole batch and is tested first, so that repeated interruptions cannot keep the loop going.
  for (size_t sent = 0; sent < wire.size();) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kConnectionClosed, "could not send within the time-out");
    }
    ssize_t n = ::send(ctx_->fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Fail(ErrorKind::kConnectionClosed, std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }

  // Our own read loop rather than redisGetReply: it counts what arrives, which hiredis does not
  // bound, and keeps a slow trickle within the reply's time-out.
  std::vector<Reply> replies(commands.size());
  size_t received = 0;
  for (Reply& out : replies) {
    deadline = std::chrono::steady_clock::now() + timeout_;
    void* raw = nullptr;
    // Tries the reader's buffer before the socket, since one read can bring several replies. If
    // three arrive together, the second and third are parsed without reading; a read then would
    // wait for data that never comes.
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return lost();
    while (raw == nullptr) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(ErrorKind::kConnectionClosed, "no reply within the time-out");
      }
      // Parsing can shrink len as consumed bytes are dropped, so only the growth across one read
      // is added. received runs over all replies of the call.
      size_t before = ctx_->reader->len;
      if (redisBufferRead(ctx_) != REDIS_OK) return lost();
      received += ctx_->reader->len - before;
      if (received > kMaxReplyBytes) return Fail(ErrorKind::kMalformed, "replies over 512 MiB");
      if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return lost();
    }
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    if (!Convert(*reply, 0, &out)) {
      return Fail(ErrorKind::kMalformed, "a reply nested deeper than 16 levels");
    }
  }
  return replies;
}

Pool::Pool(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

Pool::~Pool() = default;

Result<Pool::Lease> Pool::Take() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    // Takes the connection given back last and closes stale ones on the way: with A, B, C idle and
    // C stale, C is closed, B is leased and A stays.
    while (!conn && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Stale()) conn.reset();
    }
  }
  if (conn) {
    conn->SetTimeout(timeout_);  // a lease may have changed it
    return Lease(this, std::move(conn));
  }
  // Opened outside the lock, so a slow connect does not hold up other threads. Nothing here limits
  // how many connections are open at once.
  auto opened = Connection::Open(url_, timeout_);
  if (!opened.ok()) return opened.err;
  return Lease(this, std::move(opened.value));
}

// Owns conn, so one that is not stored is closed on return, after the lock is released. With
// kMaxIdle connections already idle, the next one given back is closed.
void Pool::GiveBack(std::unique_ptr<Connection> conn) {
  if (conn->Broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  // The connection held so far goes back first. Without the self check, assigning a lease to
  // itself would give away its own connection and leave it empty.
  if (this != &other) {
    GiveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Pool::Lease::~Lease() { GiveBack(); }

void Pool::Lease::GiveBack() {
  // A moved-from or default lease has no pool and does nothing here; clearing pool_ makes a second
  // call harmless in the same way.
  if (pool_ != nullptr && conn_) pool_->GiveBack(std::move(conn_));
  pool_ = nullptr;
}

}  // namespace trawlmate::client::redis

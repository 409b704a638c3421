// A small blocking Redis client over hiredis: connections that run one command or a pipeline of
// them at a time, and a pool that shares connections between threads. Every reply has a time
// limit and bounds on its size, so a stalled or hostile server fails a call instead of holding
// it or filling memory. A connection that met a lost socket, a time-out or a reply out of bounds
// is Broken() for good and is never reused; the pool drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "global_var/redis_url.h"
#include "utils/result/result.h"

struct redisContext;

namespace trawlmate::client::redis {

// A reply (RESP2).
struct Reply {
  enum class Type { kNil, kInteger, kString, kStatus, kArray, kError };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;              // kString, kStatus, kError
  std::vector<Reply> elements;  // kArray

  bool nil() const { return type == Type::kNil; }
  bool error() const { return type == Type::kError; }
};

// Where a server is: redis://[[user]:password@]host[:port][/db], default port 6379, db 0. The
// parsing lives below this layer so that the settings can check the URL at start.
using Address = global_var::RedisAddress;
// Malformed → ErrorKind::kMalformed; port 1..65535, db 0..1000, at most 4096 bytes.
Result<Address> ParseUrl(const std::string& url);
// The URL with any password replaced by "***", for logs.
std::string RedactedUrl(const std::string& url);

// Round trips made by every connection of the process (a pipeline counts once).
uint64_t RoundTrips();

// Bounds on what one call reads: the bytes of its replies, the elements of one array, and the
// nesting of arrays.
inline constexpr std::size_t kMaxReplyBytes = 512u << 20;
inline constexpr int kMaxArrayElements = 1 << 20;
inline constexpr int kMaxReplyDepth = 16;

class Connection {
 public:
  // Connects within `timeout`, then AUTH (when a password is given) and SELECT (db != 0); the
  // same timeout then applies to each reply until SetTimeout. Refused, unreachable, timed out or
  // AUTH failed → ErrorKind::kConnectionClosed, with the redacted URL in the message; a malformed
  // URL → ErrorKind::kMalformed.
  static Result<std::unique_ptr<Connection>> Open(const std::string& url,
                                                  std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One command, its arguments binary safe. An error reply fails with ErrorKind::kOther and the
  // server's text (the reply stays in the value); a lost connection, a time-out or a reply out
  // of bounds fails with ErrorKind::kConnectionClosed (kMalformed for the bounds), after which
  // the connection is Broken().
  Result<Reply> Command(const std::vector<std::string>& args);
  // Several commands sent at once and their replies read at once: one round trip. Error replies
  // stay in the list as Reply{kError}; only a broken connection fails the whole call.
  Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& commands);
  // The time-out of each reply (blocking reads such as XREADGROUP BLOCK need more than their
  // block time); from a millisecond to a day.
  void SetTimeout(std::chrono::milliseconds timeout);
  bool Broken() const { return broken_; }

 private:
  Connection(redisContext* ctx, std::string redacted_url);
  // Sends the commands and reads one reply per command.
  friend class Pool;
  Result<std::vector<Reply>> Exchange(std::span<const std::vector<std::string>> commands);
  // Marks the connection broken and words the error.
  Error Fail(ErrorKind kind, const std::string& what);
  // Broken, or closed by the server while idle.
  bool Stale() const;

  redisContext* ctx_;
  std::string redacted_url_;
  std::chrono::milliseconds timeout_{0};
  bool broken_ = false;
};

// Connections shared by threads: Take gives one not in use (opening a new one when none is free
// or the free one is broken); the lease gives it back when it ends, and a broken one is dropped
// then. The pool must outlive its leases.
class Pool {
 public:
  Pool(std::string url, std::chrono::milliseconds timeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    void GiveBack();
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> Take();
  const std::string& url() const { return url_; }

 private:
  // Idle connections kept beyond this are closed when given back.
  static constexpr std::size_t kMaxIdle = 32;
  void GiveBack(std::unique_ptr<Connection> conn);

  std::string url_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace trawlmate::client::redis

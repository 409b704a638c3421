// One DevTools Protocol connection (a WebSocket to a browser's endpoint). There is no reader
// thread: a thread that waits on the connection, for a reply or through `WaitEvents`, takes the
// turn to read for everyone when nobody else has it. Replies go to the callers waiting for their
// command ids, events to the registered listeners in the order they arrive, on the reading thread.
// Messages that come while nobody waits stay in the socket until the next wait, so several events
// are usually taken in one read; a thread that waits for state a listener keeps must therefore
// wait through `WaitEvents`. Listeners must not wait for a protocol reply (they may send commands
// without waiting). Any thread may send: the sending thread writes its frame itself, so a round
// trip costs one write, one read and one wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::browser {

struct CdpEvent {
  std::string_view method;
  const Value& params;
  std::string_view session_id;  // empty for browser-level events
};
using CdpListener = std::function<void(const CdpEvent&)>;

class CdpConnection {
 public:
  // A command sent and not yet answered (filled by the reading thread under the connection's lock).
  struct Pending {
    bool done = false;
    Value result;
    Error err;
    std::string session_id;  // the session the command was sent on (empty: the browser's)
  };
  using PendingPtr = std::shared_ptr<Pending>;

  // Connects to a "ws://host:port/path" endpoint (loopback only) within `ctx`.
  static Result<std::shared_ptr<CdpConnection>> Dial(const std::string& ws_url,
                                                     const utils::ContextPtr& ctx);
  ~CdpConnection();

  // Sends a command and waits for its result until `ctx` ends. A protocol error comes back as
  // an error with the browser's message; a closed connection as "websocket closed: ...".
  Result<Value> Call(const utils::ContextPtr& ctx, std::string_view method, Value params = nullptr,
                     std::string_view session_id = "");
  // Sends without waiting; `Await` collects the result later (commands may be pipelined).
  PendingPtr Send(std::string_view method, Value params = nullptr,
                  std::string_view session_id = "");
  Result<Value> Await(const utils::ContextPtr& ctx, const PendingPtr& pending);

  // Calls `listener` for the events named in `methods` ("Trawlmate.connectionClosed" is the
  // connection's end). Events that no listener names are not even parsed.
  uint64_t AddListener(std::vector<std::string> methods, CdpListener listener);
  void RemoveListener(uint64_t id);
  // The listeners registered now.
  size_t ListenerCount() const;

  // Ends a session whose target is gone (its renderer crashed, or it was detached): the commands
  // waiting on it fail with `err`, and so does every later one, at once, since the browser would
  // never answer them. May be called from a listener. The first error stays.
  void FailSession(std::string_view session_id, Error err);
  // What a command on `session_id` fails with now: the session's end, the connection's end, or
  // fine.
  Error SessionErr(std::string_view session_id) const;
  // Drops what is kept about an ended session, once nothing will use it any more (a tab closed
  // on a connection that lives on).
  void ForgetSession(std::string_view session_id);

  // Lets the browser's messages in until one arrives, `until` passes (a second at most),
  // `ctx` ends or `Interrupt` is called; the caller then looks again at the state it waits for.
  void WaitEvents(const utils::ContextPtr& ctx, utils::clock::SteadyTime until);

  // Wakes every waiting caller so it can look at its context again.
  void Interrupt();
  // Closes the socket; waiting callers fail. Safe to call more than once.
  void Close();
  bool Closed() const;

  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  struct Impl;

 private:
  explicit CdpConnection(std::shared_ptr<Impl> impl);
  // Also held by a waiting caller, in case a listener drops the connection during the wait.
  std::shared_ptr<Impl> impl_;
};

}  // namespace trawlmate::spider_engine::browser

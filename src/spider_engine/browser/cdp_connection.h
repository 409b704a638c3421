// One DevTools Protocol connection (a WebSocket to a browser's endpoint). A single reader thread
// receives every message: replies go to the caller waiting for that command id, events go to
// the registered listeners, in the order they arrive. Listeners run on the reader thread and must
// not wait there for a protocol reply (they may send commands without waiting). Any thread may
// send commands: the sending thread writes its frame itself, so a round trip costs one write, one
// read and one wake-up; a caller waits for its reply until its context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  // A command sent and not yet answered (filled by the reader thread under the connection's lock).
  struct Pending {
    bool done = false;
    Value result;
    Error err;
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

  uint64_t AddListener(CdpListener listener);
  void RemoveListener(uint64_t id);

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
  std::shared_ptr<Impl> impl_;  // shared with the reader thread, which may outlive a close from a listener
};

}  // namespace trawlmate::spider_engine::browser

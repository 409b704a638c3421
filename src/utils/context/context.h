// Cancellation and deadlines for work that may have to stop early (a tab's run, a wait, a retry).
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; its
// error then reads "context canceled" or "context deadline exceeded". Callbacks registered with
// `OnDone` run once when the context ends (on the cancelling thread, or on the deadline thread).
// A child is registered on its parent only while both live: a child that ends (or is dropped)
// takes its registration back, so a long-lived parent does not grow with its children.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/clock/clock.h"
#include "utils/result/result.h"

namespace trawlmate::utils {

class Context;
using ContextPtr = std::shared_ptr<Context>;

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // Ends `timeout` after now (the timeout is taken as given, not scaled).
  static ContextPtr WithTimeout(const ContextPtr& parent, clock::Duration timeout);
  static ContextPtr WithDeadline(const ContextPtr& parent, clock::SteadyTime deadline);

  void Cancel();
  bool Done() const;
  // Fine while live; once ended "context canceled" (kCancelled) or "context deadline exceeded"
  // (kDeadline).
  Error Err() const;
  std::optional<clock::SteadyTime> Deadline() const { return deadline_; }

  // Sleeps for `d` (as given, not scaled) unless the context ends first; returns Err() then.
  // The system's waits go through clock::Sleep, which scales fixed waits for tests.
  Error Wait(clock::Duration d) const;
  // Runs `fn` once when the context ends (at once when it already has, returning 0). The returned
  // id takes the callback back with RemoveOnDone when it is no longer wanted.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);
  // How many callbacks (children included) wait for this context's end.
  size_t Registrations() const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  struct Private;  // construction goes through the factories above

  explicit Context(Private);

 private:
  void End(const char* reason);
  static ContextPtr Make(const ContextPtr& parent, std::optional<clock::SteadyTime> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const char* reason_ = nullptr;  // set once when the context ends
  std::optional<clock::SteadyTime> deadline_;
  std::map<uint64_t, std::function<void()>> on_done_;  // by id, in the order of registration
  uint64_t next_id_ = 1;
  // The parent and this context's registration on it (0 once taken back or run).
  std::weak_ptr<Context> parent_;
  uint64_t parent_registration_ = 0;
};

}  // namespace trawlmate::utils

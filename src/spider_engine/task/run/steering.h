// Steering a run once it has started: stop, pause and resume. A `RunControl` is the state of one
// run; the frontier asks it before a worker begins an execution, the run asks it before a tab is
// given and before a paging loop turns its next page, and the API only sets it. `RunControls` is
// the process's list of the runs that can be steered, found by run tag.
//
// A stop cannot be taken back: pause and resume of a stopping run leave it stopping. Executions
// in flight at a stop get its grace to finish; what happens when the grace is over (their tabs
// closed) is the run's business, told through the change listener.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task/run/in_flight.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::run {

using channel_delta::RunState;

// Longest grace a stop may give the executions in flight, and the grace when none is asked.
inline constexpr auto kMaxStopGrace = std::chrono::seconds(300);
inline constexpr auto kDefaultStopGrace = std::chrono::seconds(10);

// What a worker is to do with the execution it is about to begin.
enum class Admission {
  kGo,    // begin it
  kDrop,  // the run was stopped: drop it unrun, counted as stopped
  kEnd,   // the run has ended (the service is stopping): leave it
};

// A steering request.
enum class Steer { kStop, kPause, kResume };

// How a wait of the run ended.
struct Nap {
  enum Kind { kDone, kPaused, kEnded };
  Kind kind = kDone;
  utils::clock::Duration left{};  // kPaused: what was left of the wait
  Error err;                      // kEnded: why (the run stopped, or its context's error)
};

class RunControl {
 public:
  // Told of every change of state, in order, on the thread that asked for it; `grace` is the
  // stop's (zero otherwise).
  using Listener = std::function<void(RunState state, utils::clock::Duration grace)>;

  // The control of a run whose context is `runCtx`: its waits end when that context ends.
  explicit RunControl(const utils::ContextPtr& runCtx);
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Set once, before the run is steered.
  void SetListener(Listener listener) { listener_ = std::move(listener); }
  // The run is ending: no listener is told of a change from now on (waits for one in progress).
  void Retire();

  // Applies a request; the state afterwards. `grace` is used by a stop only (the first stop's
  // grace holds).
  RunState Apply(Steer steer, utils::clock::Duration grace = kDefaultStopGrace);
  RunState State() const;

  // Waits while the run is paused; then whether to begin the next execution.
  Admission Admit();
  // Waits `d` (as given, not scaled) unless the run is paused, stopped or ends first.
  Nap Sleep(utils::clock::Duration d);
  // Waits while the run is paused; false once its context has ended. Unlike Admit, a stopping run
  // goes on: for what is already in flight (a tab for a begun execution).
  bool AwaitUnpaused();
  bool Paused() const { return State() == RunState::kPaused; }

 private:
  const utils::ContextPtr runCtx_;
  uint64_t wakeId_ = 0;  // the run context's callback that wakes the waiters
  std::mutex changeMu_;  // one change (state and listener) at a time, in order
  mutable std::mutex mu_;
  std::condition_variable cv_;
  RunState state_ = RunState::kRunning;
  Listener listener_;
};

// The runs of this process that can be steered. A run of several processes is here in each of
// them, under its tag and the id it has among them (empty for a run of this process alone).
class RunControls {
 public:
  struct Entry {
    std::string tag;
    std::string sharedId;
    std::shared_ptr<RunControl> control;
    // Whether this process coordinates the run (runs of this process alone included).
    bool coordinator = true;
    // The run's executions in flight in this process.
    std::shared_ptr<InFlight> inFlight;
  };

  void Add(Entry entry);
  void Remove(const RunControl* control);
  // The entries of a run tag.
  std::vector<Entry> Find(const std::string& tag) const;
  // The entries of a shared run.
  std::vector<Entry> FindShared(const std::string& sharedId) const;
  std::vector<Entry> All() const;
  // What the runs of a tag have in flight in this process (see InFlight::List), at most
  // InFlight::kMaxListed.
  Value InFlightOf(const std::string& tag) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace trawlmate::spider_engine::task::run

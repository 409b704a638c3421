/*
 * Holds the steering state of a run and a registry for finding the controls of runs in progress.
 * Apply changes the state and wakes the threads waiting in Admit, Sleep or AwaitUnpaused; the end
 * of the run's context wakes them too. changeMu_ puts whole changes in order, listener call
 * included, while mu_ guards just the state and is taken second. The registry hands out copies of
 * its entries, so callers use them without holding its lock.
 */
#include "spider_engine/task/run/steering.h"

#include <algorithm>

namespace trawlmate::spider_engine::task::run {

RunControl::RunControl(const utils::ContextPtr& runCtx) : runCtx_(runCtx) {
  // Waiters look at the context under mu_, so the wake-up takes it too.
  wakeId_ = runCtx_->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

// The callback uses mu_ and cv_, so it is removed before they are destroyed.
RunControl::~RunControl() { runCtx_->RemoveOnDone(wakeId_); }

// The listener runs after mu_ is released, so it can read State(), but still under changeMu_, so
// it hears of changes in the order they happened.
RunState RunControl::Apply(Steer steer, utils::clock::Duration grace) {
  std::lock_guard serial(changeMu_);
  RunState before, after;
  {
    std::lock_guard lock(mu_);
    before = state_;
    if (state_ != RunState::kStopping) {
      switch (steer) {
        case Steer::kStop:
          state_ = RunState::kStopping;
          break;
        case Steer::kPause:
          state_ = RunState::kPaused;
          break;
        case Steer::kResume:
          state_ = RunState::kRunning;
          break;
      }
    }
    after = state_;
    cv_.notify_all();
  }
  // A repeated request is not reported, so a second stop cannot alter the grace of the first.
  if (after == before) return after;
  if (listener_) {
    listener_(after, after == RunState::kStopping
                         ? std::clamp<utils::clock::Duration>(grace, utils::clock::Duration::zero(),
                                                              kMaxStopGrace)
                         : utils::clock::Duration::zero());
  }
  return after;
}

// Waits for a listener call in progress; once this returns no other follows, though Apply still
// changes the state.
void RunControl::Retire() {
  std::lock_guard serial(changeMu_);
  listener_ = nullptr;
}

RunState RunControl::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// A stop wins over an ended context, so the caller gets kDrop when both hold.
Admission RunControl::Admit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != RunState::kPaused || runCtx_->Done(); });
  if (state_ == RunState::kStopping) return Admission::kDrop;
  return runCtx_->Done() ? Admission::kEnd : Admission::kGo;
}

// A pause cuts the nap short and hands back the rest: 10 seconds paused after 4 return kPaused
// with 6 left.
Nap RunControl::Sleep(utils::clock::Duration d) {
  const auto deadline = utils::clock::SteadyNow() + d;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline,
                 [&] { return state_ != RunState::kRunning || runCtx_->Done(); });
  if (runCtx_->Done()) return {Nap::kEnded, {}, runCtx_->Err()};
  if (state_ == RunState::kStopping) {
    return {Nap::kEnded, {}, Error::Msg("the run was stopped")};
  }
  if (state_ == RunState::kPaused) {
    // The deadline may pass before the woken thread gets here, so the rest is kept from going
    // negative.
    return {Nap::kPaused, std::max<utils::clock::Duration>(deadline - utils::clock::SteadyNow(), {})};
  }
  return {};
}

// True after a stop as well as a resume; a Sleep that follows then reports the stop.
bool RunControl::AwaitUnpaused() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != RunState::kPaused || runCtx_->Done(); });
  return !runCtx_->Done();
}

void RunControls::Add(Entry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

void RunControls::Remove(const RunControl* control) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.control.get() == control; });
}

std::vector<RunControls::Entry> RunControls::Find(const std::string& tag) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.tag == tag) out.push_back(e);
  }
  return out;
}

std::vector<RunControls::Entry> RunControls::FindShared(const std::string& sharedId) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    // Entries without a shared id never match, even when asked for an empty one.
    if (!sharedId.empty() && e.sharedId == sharedId) out.push_back(e);
  }
  return out;
}

std::vector<RunControls::Entry> RunControls::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// The limit covers all runs with the tag together, and one `now` keeps their items comparable.
Value RunControls::InFlightOf(const std::string& tag) const {
  const auto now = utils::clock::SteadyNow();
  Value out = Value::array();
  for (const Entry& entry : Find(tag)) {
    if (!entry.inFlight) continue;
    for (Value& item : entry.inFlight->List(now)) {
      if (out.size() >= InFlight::kMaxListed) return out;
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace trawlmate::spider_engine::task::run

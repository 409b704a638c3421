#include "utils/context/context.h"

#include <pthread.h>

#include <map>
#include <thread>
#include <utility>

namespace trawlmate::utils {

struct Context::Private {};

namespace {

// One background thread ends contexts whose deadline has passed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives for the whole process
    return *w;
  }

  void Add(clock::SteadyTime when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(ctx));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineWatcher() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    // Its own name, not the one inherited from whichever thread set the first deadline.
    ::pthread_setname_np(::pthread_self(), "ctx_deadline");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (clock::SteadyNow() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = queue_.begin()->second;
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel();  // marks the deadline reason first, see Done()
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<clock::SteadyTime, std::weak_ptr<Context>> queue_;
};

}  // namespace

Context::Context(Private) {}

Context::~Context() {
  // A child dropped while live takes its registration back from the parent.
  if (parent_registration_ == 0) return;
  if (auto parent = parent_.lock()) parent->RemoveOnDone(parent_registration_);
}

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>(Private{});
  return bg;
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<clock::SteadyTime> deadline) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->deadline_ = deadline;
  if (parent && parent != Background()) {
    auto pd = parent->Deadline();
    if (pd && (!ctx->deadline_ || *pd < *ctx->deadline_)) ctx->deadline_ = pd;
    std::weak_ptr<Context> weak = ctx;
    uint64_t id = parent->OnDone([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) {
        c->End(parent_raw->Err().Is(ErrorKind::kDeadline) ? kDeadlineExceeded : kContextCanceled);
      }
    });
    std::lock_guard lock(ctx->mu_);
    // Already ended by its parent (id 0) or not: either way the parent keeps nothing of it then.
    if (ctx->reason_ == nullptr) {
      ctx->parent_ = parent;
      ctx->parent_registration_ = id;
    }
  }
  if (ctx->deadline_) DeadlineWatcher::Get().Add(*ctx->deadline_, ctx);
  return ctx;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, clock::Duration timeout) {
  return Make(parent, clock::SteadyNow() + timeout);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, clock::SteadyTime deadline) {
  return Make(parent, deadline);
}

void Context::Cancel() {
  End(deadline_ && clock::SteadyNow() >= *deadline_ ? kDeadlineExceeded : kContextCanceled);
}

void Context::End(const char* reason) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Context> parent;
  uint64_t registration = 0;
  {
    std::lock_guard lock(mu_);
    if (reason_ != nullptr) return;
    reason_ = reason;
    callbacks.swap(on_done_);
    parent = parent_.lock();
    registration = std::exchange(parent_registration_, 0);
    cv_.notify_all();
  }
  // Never under our own lock: the parent may be ending too and calling into us.
  if (parent && registration != 0) parent->RemoveOnDone(registration);
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  {
    std::lock_guard lock(mu_);
    if (reason_ != nullptr) return true;
  }
  // The watcher thread may lag a little behind the deadline; the deadline itself decides.
  if (deadline_ && clock::SteadyNow() >= *deadline_) {
    const_cast<Context*>(this)->End(kDeadlineExceeded);
    return true;
  }
  return false;
}

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard lock(mu_);
  return Error::Of(reason_ == kDeadlineExceeded ? ErrorKind::kDeadline : ErrorKind::kCancelled,
                   reason_);
}

Error Context::Wait(clock::Duration d) const {
  auto until = clock::SteadyNow() + d;
  if (deadline_ && *deadline_ < until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, *deadline_, [this] { return reason_ != nullptr; });
    lock.unlock();
    Done();
    return Err();
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return reason_ != nullptr; });
  lock.unlock();
  return Err();
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (reason_ == nullptr) {
      uint64_t id = next_id_++;
      on_done_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  std::function<void()> removed;  // whatever it holds goes after the lock is released
  std::lock_guard lock(mu_);
  if (auto it = on_done_.find(id); it != on_done_.end()) {
    removed = std::move(it->second);
    on_done_.erase(it);
  }
}

size_t Context::Registrations() const {
  std::lock_guard lock(mu_);
  return on_done_.size();
}

}  // namespace trawlmate::utils

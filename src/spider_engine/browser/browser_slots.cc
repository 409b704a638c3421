#include "spider_engine/browser/browser_slots.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "client/metrics.h"
#include "global_var/settings.h"

namespace trawlmate::spider_engine::browser {

namespace {

// A tab in the queue: given a slot by a release, or told that its context ended.
struct Waiter {
  bool granted = false;
  bool ended = false;
};

class Slots {
 public:
  static Slots& Get() {
    static auto* slots = new Slots();  // used by browsers ending at process exit
    return *slots;
  }

  Error Take(const utils::ContextPtr& ctx, bool* waited) {
    {
      std::lock_guard lock(mu_);
      if (taken_ < Ceiling() && !AnyWaiting()) {
        ++taken_;
        return Error();
      }
    }
    if (waited != nullptr) *waited = true;
    client::metrics::GaugeHold shown(client::metrics::Global().BrowsersWaiting());
    auto me = std::make_shared<Waiter>();
    // Registered outside our lock: it runs at once when the context has ended already. The
    // context runs it under none of its own locks, so it may take ours.
    const uint64_t id = ctx->OnDone([this, me] {
      std::lock_guard lock(mu_);
      me->ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    queue_.push_back(me);
    Dispatch();  // a slot may have come free meanwhile
    cv_.wait(lock, [&] { return me->granted || me->ended; });
    const bool granted = me->granted;
    if (!granted) {
      queue_.remove(me);
      Dispatch();
    }
    lock.unlock();
    ctx->RemoveOnDone(id);
    return granted ? Error() : ctx->Err();
  }

  void Give() {
    std::lock_guard lock(mu_);
    --taken_;
    Dispatch();
  }

  int Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  // Read at every take and give, so a test may change the setting between runs.
  static int Ceiling() { return std::max(1, global_var::MaxBrowsers); }

  // Whether a tab waits whose wait goes on. Holds mu_.
  bool AnyWaiting() const {
    return std::any_of(queue_.begin(), queue_.end(), [](const auto& w) { return !w->ended; });
  }

  // Hands free slots to the waiting tabs in their order; a tab whose context ended is passed
  // over and leaves the queue itself. Holds mu_.
  void Dispatch() {
    bool granted = false;
    for (auto it = queue_.begin(); it != queue_.end() && taken_ < Ceiling();) {
      if ((*it)->ended) {
        ++it;
        continue;
      }
      (*it)->granted = true;
      ++taken_;
      it = queue_.erase(it);
      granted = true;
    }
    if (granted) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace

BrowserSlot& BrowserSlot::operator=(BrowserSlot&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void BrowserSlot::Release() {
  if (!held_) return;
  held_ = false;
  Slots::Get().Give();
}

Error TakeBrowserSlot(const utils::ContextPtr& ctx, BrowserSlot* slot, bool* waited) {
  if (waited != nullptr) *waited = false;
  Error err = Slots::Get().Take(ctx ? ctx : utils::Context::Background(), waited);
  if (!err) slot->held_ = true;
  return err;
}

int BrowserSlotsTaken() { return Slots::Get().Taken(); }

}  // namespace trawlmate::spider_engine::browser

/*
 * Keeps a count of running loads, a next start time and a back-off time for each host, all in one
 * map behind one mutex and one condition variable. Enter waits until those allow a start, takes a
 * slot and returns a Pass; dropping the Pass gives the slot back through Release, which wakes the
 * waiters. BackOff and SlowDown move the back-off time later, and Loaded resets the count that
 * makes SlowDown's waits grow. Gate and passes share the state by shared_ptr, so a Pass may
 * outlive its gate.
 */
#include "utils/politeness/host_gate.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace trawlmate::utils::politeness {

std::string HostOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host(url);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

struct HostGate::State {
  struct Host {
    int inFlight = 0;
    clock::SteadyTime nextStart{};    // the delay after the last start
    clock::SteadyTime backOffUntil{};
    int slowDowns = 0;  // "slow down" answers in a row without Retry-After
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Host> hosts;
  std::function<double()> jitter;

  // Drops what is kept of a host with nothing in flight and nothing to wait for, so the map holds
  // only the hosts in use.
  void Forget(std::map<std::string, Host>::iterator it, clock::SteadyTime now) {
    const Host& h = it->second;
    // The caller holds mu, and `it` is invalid after the erase. A count of slow-downs above zero
    // keeps the entry, or the next wait would start at 2 s again.
    if (h.inFlight == 0 && h.nextStart <= now && h.backOffUntil <= now && h.slowDowns == 0) {
      hosts.erase(it);
    }
  }

  void Release(const std::string& host) {
    std::lock_guard lock(mu);
    auto it = hosts.find(host);
    if (it != hosts.end()) {
      --it->second.inFlight;
      Forget(it, clock::SteadyNow());
    }
    // Waiters of all hosts share the one condition variable, so waking a single one could pick a
    // waiter of another host and leave the freed slot unused.
    cv.notify_all();
  }
};

HostGate::Pass::Pass(std::shared_ptr<HostGate::State> state, std::string host)
    : state_(std::move(state)), host_(std::move(host)) {}

// The moved-from pointer is null afterwards, so the source's destructor releases nothing and each
// slot is given back once.
HostGate::Pass::Pass(Pass&& other) noexcept
    : state_(std::move(other.state_)), host_(std::move(other.host_)) {}

HostGate::Pass& HostGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given back before the other one is taken over.
    if (state_) state_->Release(host_);
    state_ = std::move(other.state_);
    host_ = std::move(other.host_);
  }
  return *this;
}

HostGate::Pass::~Pass() {
  if (state_) state_->Release(host_);
}

HostGate::HostGate(std::function<double()> jitter) : state_(std::make_shared<State>()) {
  if (!jitter) {
    // As the best-known Python crawler does: between half and one and a half times the delay.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    jitter = [engine, mu] {
      std::lock_guard lock(*mu);
      return std::uniform_real_distribution<double>(0.5, 1.5)(*engine);
    };
  }
  state_->jitter = std::move(jitter);
}

Result<HostGate::Pass> HostGate::Enter(const ContextPtr& ctx, const std::string& host,
                                       Limits limits) {
  State& s = *state_;
  const int most = std::max(1, limits.concurrency);
  // Waiters look at the context under the lock, so its end wakes them under the lock too.
  const uint64_t wake = ctx->OnDone([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  struct Unhook {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unhook() { ctx->RemoveOnDone(id); }
  } unhook{ctx, wake};

  // Declared after `unhook`, so on return the mutex is released first and the callback, which
  // takes the same mutex, is removed without it being held.
  std::unique_lock lock(s.mu);
  for (;;) {
    const auto now = clock::SteadyNow();
    // Looked at first in each turn, so an ended context wins over a free slot.
    if (Error err = ctx->Err()) {
      if (auto it = s.hosts.find(host); it != s.hosts.end()) s.Forget(it, now);
      return err;
    }
    // Looked up anew in each turn: while a wait has let go of the mutex, Forget may have erased
    // the entry, and an older reference would dangle.
    State::Host& h = s.hosts[host];
    const auto ready = std::max(h.nextStart, h.backOffUntil);
    if (h.inFlight < most && ready <= now) {
      ++h.inFlight;
      if (limits.delay > clock::Duration::zero()) {
        // The delay counts from this start, not from the load's end. With a delay of 2 s and a
        // factor of 1.5 the next start is 3 s away; the clamp keeps it between 0 and 4 s whatever
        // the jitter returns.
        const double factor = std::clamp(s.jitter(), 0.0, 2.0);
        h.nextStart = now + std::chrono::duration_cast<clock::Duration>(limits.delay * factor);
      }
      return Pass(state_, host);
    }
    if (h.inFlight < most) {
      s.cv.wait_until(lock, ready);
    } else {
      s.cv.wait(lock);  // a released slot, a back-off or the context's end wakes it
    }
  }
}

void HostGate::BackOff(const std::string& host, clock::Duration wait) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  State::Host& h = s.hosts[host];
  h.backOffUntil = std::max(h.backOffUntil, clock::SteadyNow() + wait);
  s.cv.notify_all();
}

clock::Duration HostGate::SlowDown(const std::string& host,
                                   std::optional<clock::Duration> retry_after) {
  constexpr auto kFirst = std::chrono::seconds(2);
  constexpr auto kMost = std::chrono::seconds(60);
  State& s = *state_;
  std::lock_guard lock(s.mu);
  State::Host& h = s.hosts[host];
  clock::Duration wait;
  if (retry_after) {
    wait = clock::Scaled(*retry_after);
  } else {
    // The waits run 2, 4, 8, 16 and 32 s for counts 0 to 4; count 5 gives 64 s, which is cut to
    // 60. An answer with Retry-After leaves the count as it is.
    const int doublings = std::min(h.slowDowns, 5);  // 2 s << 5 passes 60 s
    h.slowDowns = std::min(h.slowDowns + 1, 64);
    wait = clock::Scaled(std::min<clock::Duration>(kFirst * (int64_t{1} << doublings), kMost));
  }
  h.backOffUntil = std::max(h.backOffUntil, clock::SteadyNow() + wait);
  s.cv.notify_all();
  // This answer's own wait; a longer back-off set earlier stays in force.
  return wait;
}

void HostGate::Loaded(const std::string& host) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (auto it = s.hosts.find(host); it != s.hosts.end()) it->second.slowDowns = 0;
}

size_t HostGate::InBackOff() const {
  State& s = *state_;
  const auto now = clock::SteadyNow();
  std::lock_guard lock(s.mu);
  return static_cast<size_t>(std::count_if(s.hosts.begin(), s.hosts.end(), [&](const auto& e) {
    return e.second.backOffUntil > now;
  }));
}

}  // namespace trawlmate::utils::politeness

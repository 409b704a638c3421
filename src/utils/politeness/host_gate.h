// The page loads of one process, host by host: at most so many in flight at once, at least a
// (randomised) delay between two starts, and none while the host is in back-off after telling us
// to slow down. Every run of the process goes through the same gate, so two runs of one host
// share its limits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::utils::politeness {

// The host of `url` with its port, lower-cased ("example.com:8443" of
// "https://u@Example.com:8443/a?b"): what the limits count by.
std::string HostOf(std::string_view url);

class HostGate {
 public:
  struct State;

  struct Limits {
    int concurrency = 8;       // page loads in flight at once (less than 1 counts as 1)
    clock::Duration delay{};   // the least time between two starts, before the jitter
  };

  // A page load let in: it holds its host's slot until dropped.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();

   private:
    friend class HostGate;
    Pass(std::shared_ptr<HostGate::State> state, std::string host);
    std::shared_ptr<HostGate::State> state_;
    std::string host_;
  };

  // `jitter` gives the factor each delay is multiplied by; by default uniform in [0.5, 1.5).
  explicit HostGate(std::function<double()> jitter = nullptr);

  // Waits until a page load of `host` may start under `limits`: a slot free, the host out of
  // back-off and the delay since its last start over. The context's error when it ends first.
  Result<Pass> Enter(const ContextPtr& ctx, const std::string& host, Limits limits);
  // The host's next start waits `wait` from now at least (a longer back-off already set stays).
  void BackOff(const std::string& host, clock::Duration wait);
  // The host answered "slow down" (429 or 503): puts it in back-off for `retry_after` when the
  // answer gave one, else for 2 s doubling with each such answer in a row up to 60 s (both on the
  // shared clock). The wait set.
  clock::Duration SlowDown(const std::string& host, std::optional<clock::Duration> retry_after);
  // A page of the host loaded: its next back-off without Retry-After starts at 2 s again.
  void Loaded(const std::string& host);
  // The hosts whose back-off has not passed.
  size_t InBackOff() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trawlmate::utils::politeness

/*
 * Calls an operation until it succeeds, runs out of attempts or the context ends a pause, with a
 * growing random wait between calls.
 */
#include "utils/retry/retry.h"

#include <mutex>
#include <random>

#include "utils/clock/waits.h"

namespace trawlmate::utils::retry {

namespace {

clock::Duration::rep RandomBelow(clock::Duration::rep bound) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<clock::Duration::rep>(0, bound - 1)(rng);
}

}  // namespace

Error Do(const ContextPtr& ctx, const std::function<Error()>& op, int attempts,
         clock::Duration pause) {
  if (pause.count() == 0) pause = clock::waits::kRetryDefaultPause;
  for (;;) {
    Error err = op();
    if (err.ok()) return err;
    // Checked after the call, so op runs once even when attempts is zero or negative.
    if (attempts - 1 <= 0) return err;
    --attempts;
    auto r = clock::Duration(RandomBelow(pause.count()));
    // With pause 500 ms and r 200 ms, the wait is 600 ms and the next pause 1200 ms.
    auto wait = pause + r / 2;
    if (Error ended = clock::Sleep(ctx, wait)) return ended;
    pause = 2 * wait;
  }
}

}  // namespace trawlmate::utils::retry

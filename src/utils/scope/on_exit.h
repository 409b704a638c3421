// A scope guard: `OnExit done{[&] { ... }};` runs the function when the scope ends, however it
// ends (return, abort unwinding through it).
#pragma once

namespace trawlmate::utils {

template <typename F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace trawlmate::utils

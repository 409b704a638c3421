// The process-wide ceiling on browsers: at most `global_var::MaxBrowsers` browsers run at once
// over all runs. A tab takes a slot before its browser starts and gives it back once the browser
// has ended; a tab that finds every slot taken waits, first come first served, until one is given
// back or its wait's context ends. Tabs waiting show in the gauge trawlmate_browsers_waiting.
#pragma once

#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::browser {

// One taken slot; given back when released or destroyed, whichever is first. Move-only.
class BrowserSlot {
 public:
  BrowserSlot() = default;
  ~BrowserSlot() { Release(); }
  BrowserSlot(BrowserSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  BrowserSlot& operator=(BrowserSlot&& other) noexcept;
  BrowserSlot(const BrowserSlot&) = delete;
  BrowserSlot& operator=(const BrowserSlot&) = delete;

  bool held() const { return held_; }
  void Release();

 private:
  friend Error TakeBrowserSlot(const utils::ContextPtr& ctx, BrowserSlot* slot, bool* waited);
  bool held_ = false;
};

// Takes a slot into `*slot` (which must hold none), waiting while all are taken. Fails with the
// context's error when `ctx` ends first. `*waited` (when given) tells whether it had to wait.
Error TakeBrowserSlot(const utils::ContextPtr& ctx, BrowserSlot* slot, bool* waited = nullptr);

// Slots taken now.
int BrowserSlotsTaken();

}  // namespace trawlmate::spider_engine::browser

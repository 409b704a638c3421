// The tab source of a run: how a worker gets a tab, with its deadline, and gives it back.
// `LauncherTabSource` starts a fresh browser for every tab from the run's launcher, so nothing
// (cookies, storage, cache) passes from one tab to the next.
#pragma once

#include <memory>

#include "spider_engine/browser/browser.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::run {

class TabSource {
 public:
  virtual ~TabSource() = default;

  // A tab that ends `timeout` from now (through the shared clock's scale), when it is given back,
  // or with the run, whichever comes first.
  virtual std::unique_ptr<browser::BrowserTab> Take(utils::clock::Duration timeout) = 0;
  // Gives a tab back once its work is done.
  virtual void Give(browser::BrowserTab& tab) = 0;
  // No tab is wanted for a while (the run is paused): what is kept for the next tab (a shared
  // browser) goes once the tabs open now are given back.
  virtual void Idle() = 0;
  // Ends every tab of the run. Safe to call twice.
  virtual void Close() = 0;
};

// A browser per tab, from one launcher whose browsers end with `ctx`.
class LauncherTabSource : public TabSource {
 public:
  explicit LauncherTabSource(const utils::ContextPtr& ctx)
      : launcher_(browser::Browser::NewBrowser(ctx)) {}

  std::unique_ptr<browser::BrowserTab> Take(utils::clock::Duration timeout) override;
  void Give(browser::BrowserTab& tab) override;
  void Idle() override { launcher_->ReleaseShared(); }
  void Close() override { launcher_->ContextCancel(); }

 private:
  std::shared_ptr<browser::Browser> launcher_;
};

}  // namespace trawlmate::spider_engine::task::run

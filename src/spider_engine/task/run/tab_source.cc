/*
 * Opens a tab from the run's launcher with its deadline put through the shared clock's scale, and
 * ends it by cancelling its context.
 */
#include "spider_engine/task/run/tab_source.h"

namespace trawlmate::spider_engine::task::run {

std::unique_ptr<browser::BrowserTab> LauncherTabSource::Take(utils::clock::Duration timeout) {
  return launcher_->NewTabWithTimeout(utils::clock::Scaled(timeout));
}

void LauncherTabSource::Give(browser::BrowserTab& tab) { tab.ContextCancel(); }

}  // namespace trawlmate::spider_engine::task::run

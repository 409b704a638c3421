// The download bridge: runs a property's file-download rule inside the tab's page, plugging the
// tab (network events, evaluation, response bodies) into the page download routine and logging
// what the routine reports.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/component/data_exact/impl/value_pipeline.h"
#include "utils/context_map/context_map.h"
#include "utils/download_file/download_file.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

// Runs the property's download rule on the value inside the tab's page. Failures are logged with
// `prefix` ("[FieldExactConf.DataExact]" and the like) and give nullopt.
std::optional<Value> DownloadValue(browser::BrowserTab& tab, const FieldConf& f, const Value& value,
                                   std::string_view prefix, const cm::ContextMap& context_map);

// The body reads of one download. They use the tab, so the download closes the set before it
// returns: reads asked for later are dropped, running ones are waited for (they end at the latest
// with the tab's deadline).
class BodyJobs : public std::enable_shared_from_this<BodyJobs> {
 public:
  void Spawn(std::function<void()> job);
  void CloseAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

// The download hooks of a tab: its network events, the page's evaluation, response bodies read
// on a worker off the connection's reader thread.
utils::download_file::PageHooks TabPageHooks(browser::BrowserTab& tab,
                                             const std::shared_ptr<BodyJobs>& jobs);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

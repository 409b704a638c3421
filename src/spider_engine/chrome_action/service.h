// The action service of one task definition: turns the definition into lists of page actions for
// a tab, runs them with the retry policy of each operation, and hands back what the page actions
// collected (extraction result, accepted sub-tasks, the tab's cookies). It also answers the
// engine's questions about the definition and forwards rows to its store. One service per
// definition is built and checked at start by the registry and shared read-only by every worker;
// all state of one execution lives in the caller's `GetActionParam`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "spider_engine/chrome_action/model/param/action_param.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::chrome_action {

using model::conf::CookieConf;
using model::conf::TaskConf;
using model::param::GetActionParam;

// What a run of page actions collected. `ExactResult` belongs to the parameter record (valid
// until it is given back; null when no action ran); sub-tasks and cookies are empty after a
// failed run, the extraction result is kept so its statistics can still be reported.
struct ChromeRunResult {
  model::result::DataExactResult* ExactResult = nullptr;
  std::vector<model::result::SubTaskResult> SubTaskResults;
  std::vector<CookieConf> Cookies;
  Error err;
};

class Service {
 public:
  virtual ~Service() = default;

  // Viewport, cookies, navigation, the steps, reading the cookies: up to 10 attempts.
  virtual ChromeRunResult ChromeRun(browser::BrowserTab& tab, GetActionParam& param) const = 0;
  // The in-page turn to the biz id's page, once; false at once without "single_page_turn".
  virtual Result<bool> ChromeRunCheckAndTurnForDynamicPage(browser::BrowserTab& tab,
                                                           GetActionParam& param) const = 0;
  // The next page's URL, once; empty at once without "static_page_get_next_url".
  virtual Result<std::string> ChromeRunGetNextUrlForStaticPage(browser::BrowserTab& tab,
                                                               GetActionParam& param) const = 0;
  // Viewport, cookies, navigation: up to 10 attempts.
  virtual Error ChromeRunNavigate(browser::BrowserTab& tab, GetActionParam& param) const = 0;
  // The steps and reading the cookies on the page already open: up to 3 attempts.
  virtual ChromeRunResult ChromeRunPageActions(browser::BrowserTab& tab,
                                               GetActionParam& param) const = 0;
  // Stores a batch through the definition's store; "[DataStore] dataStoreHandler is nil" without.
  virtual Result<model::result::DataStoreResultPtr> DataStore(
      component::data_store::MultiRow& multi_row, const std::vector<int>& index_arr,
      component::data_store::Dependencies* dependencies) const = 0;

  virtual utils::context_map::ContextMap GetContextMap(const std::string& biz_id,
                                                       int32_t depth) const = 0;
  virtual std::string GetOriginalBizId() const = 0;
  // Table name to unique field; absent when the definition has no store.
  virtual const std::optional<std::map<std::string, std::string>>& GetTableUniqField() const = 0;
  virtual std::string GetTaskDescribe() const = 0;
  virtual int32_t GetTaskType() const = 0;
  virtual bool HasConfigCheckAndTurnForDynamicPage() const = 0;
  virtual bool HasConfigGetNextUrlForStaticPage() const = 0;
  virtual bool IsNormalTask() const = 0;
  virtual bool IsPageTask() const = 0;
  // The definition as checked (with its sub-task ids and store tag filled in).
  virtual const TaskConf& GetTaskConf() const = 0;
};

using ServicePtr = std::shared_ptr<const Service>;

// A service for the definition with its check run; the service comes back with the check's
// error (one numbered line per fault) and is usable only when the error is fine.
Result<ServicePtr> NewService(TaskConf task_conf);

}  // namespace trawlmate::spider_engine::chrome_action

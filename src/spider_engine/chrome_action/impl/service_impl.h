// The action service of one definition: its handlers, built by `checkConf` from the components
// of the definition, and the run operations over them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/log.h"
#include "spider_engine/chrome_action/service.h"

namespace trawlmate::spider_engine::chrome_action::impl {

// Builds the page action of one execution from its parameter record; an empty action is skipped.
using ActionHandler = std::function<browser::Action(GetActionParam&)>;

using DataStoreHandler = std::function<Result<model::result::DataStoreResultPtr>(
    component::data_store::MultiRow&, const std::vector<int>&, component::data_store::Dependencies*)>;

using model::param::HostPolicy;

// The politeness of a definition's page loads: the service's settings, tightened by the
// definition's "host_concurrency", "host_delay" and "obey_robots".
model::param::HostPolicy PolicyOf(const model::conf::TaskConf& conf);

class ServiceImpl : public Service {
 public:
  explicit ServiceImpl(TaskConf task_conf) : taskConf(std::move(task_conf)) {}

  // Checks the definition's components, building a handler from each one that passes. Every
  // step runs even after a failure; the faults come back as one text, one numbered line each.
  Error checkConf();

  ChromeRunResult ChromeRun(browser::BrowserTab& tab, GetActionParam& param) const override;
  Result<bool> ChromeRunCheckAndTurnForDynamicPage(browser::BrowserTab& tab,
                                                   GetActionParam& param) const override;
  Result<std::string> ChromeRunGetNextUrlForStaticPage(browser::BrowserTab& tab,
                                                       GetActionParam& param) const override;
  Error ChromeRunNavigate(browser::BrowserTab& tab, GetActionParam& param) const override;
  ChromeRunResult ChromeRunPageActions(browser::BrowserTab& tab, GetActionParam& param) const override;
  Result<model::result::DataStoreResultPtr> DataStore(
      component::data_store::MultiRow& multi_row, const std::vector<int>& index_arr,
      component::data_store::Dependencies* dependencies) const override;

  utils::context_map::ContextMap GetContextMap(const std::string& biz_id, int32_t depth) const override;
  std::string GetOriginalBizId() const override;
  const std::optional<std::map<std::string, std::string>>& GetTableUniqField() const override;
  std::string GetTaskDescribe() const override;
  int32_t GetTaskType() const override;
  bool HasConfigCheckAndTurnForDynamicPage() const override;
  bool HasConfigGetNextUrlForStaticPage() const override;
  bool IsNormalTask() const override;
  bool IsPageTask() const override;
  const TaskConf& GetTaskConf() const override { return taskConf; }

 private:
  enum class BeforeAttempt { kRefreshTab, kFailWhenEnded };

  // A definition step's handler with the name its failures are reported under.
  struct Step {
    std::string name;
    ActionHandler handler;
  };

  // Appends the handler's action, if any; the action tells the parameter's OnStep of `step` as
  // it begins, and a failure of it names `step` in the parameter's FailedStep.
  static void appendAction(browser::Actions& actions, const ActionHandler& handler,
                           GetActionParam& param, const std::string& step);
  browser::Actions stepActions(GetActionParam& param) const;
  // Runs the list under the retry routine; errors that no repetition can help end the attempts.
  // Each failed attempt that will be tried again is logged on `log`, counted and told to the
  // parameter's OnRetry; the final error is logged on `log` under `op`.
  static Error runWithRetries(const char* op, browser::BrowserTab& tab, const browser::Actions& actions,
                              int attempts, BeforeAttempt before, const client::Logger& log,
                              GetActionParam& param);
  // The single attempt of the page-turning operations.
  static Error runOnce(const char* op, browser::BrowserTab& tab, const browser::Actions& actions,
                       const utils::context_map::ContextMap& context_map);
  ChromeRunResult collect(GetActionParam& param, Error err) const;
  bool turnPageTypeIs(const char* type) const;

  TaskConf taskConf;
  ActionHandler pageScaleHandler;
  ActionHandler setCookieHandler;
  ActionHandler navigateHandler;
  std::vector<Step> steps;
  ActionHandler getCookieHandler;
  ActionHandler checkAndTurnPageHandler;
  ActionHandler getNextPageHandler;
  DataStoreHandler dataStoreHandler;
  std::optional<std::map<std::string, std::string>> tableUniqFieldMap;
};

// True for the errors a further attempt cannot help, by their kind: a caught abort, a 404 answer,
// a value check that stopped the task, an address the browser cannot navigate to.
bool IsNotRetried(const Error& err);

// A page load answered 429 or 503: the host asked us to slow down.
bool IsSlowDown(const Error& err);

// Attempts of the run operations.
inline constexpr int kChromeRunAttempts = 10;
inline constexpr int kPageActionsAttempts = 3;
// Back-offs of one execution before a host that keeps asking us to slow down fails it.
inline constexpr int kMostBackOffs = 8;

}  // namespace trawlmate::spider_engine::chrome_action::impl

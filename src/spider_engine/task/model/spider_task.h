// A spider task (`SpiderTask`): one unit of work of a run, one definition applied to one biz id at
// one place in the run's tree. The run makes tasks (`TaskRun::NewTask`) and resolves the
// definition's action service once, then. Its five engine steps drive that service in a tab; `execute` and `executeActoinsForPage`
// also hand the results on to the run (`TaskRun`): statistics, rows for the grouped store,
// accepted sub-tasks. Records come from a reuse pool and go back with `recyle`;
// the parent data a task points to are shared read-only with its siblings and released with the
// last of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/service.h"
#include "utils/pool/reuse_pool.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::model {

class TaskRun;

using CookieList = std::vector<chrome_action::model::conf::CookieConf>;
using TableFieldMap = chrome_action::model::result::TableFieldMap;
using TableRowsList = std::vector<chrome_action::model::result::TableRows>;

struct SpiderTask {
  int64_t TaskId = 0;
  std::string BizId;
  int32_t Depth = 0;
  std::string OriginUrl;  // the definition's URL template, unsubstituted
  int PageType = 0;
  std::vector<int> IndexArr;
  std::shared_ptr<const CookieList> ParentCookies;
  std::shared_ptr<const TableFieldMap> ParentExactFieldResult;
  std::shared_ptr<const TableRowsList> ParentExactListToRowResult;
  // The definition's action service, or the error that there is none.
  Result<chrome_action::ServicePtr> Action;

  // Viewport, cookies, navigation, the steps; results handed on.
  Error execute(browser::BrowserTab& tab, TaskRun& run);
  // Viewport, cookies, navigation only.
  Error navigatePage(browser::BrowserTab& tab, TaskRun& run);
  // The in-page turn to the page of `BizId`: whether it exists.
  Result<bool> checkAndTurnForDynamicPage(browser::BrowserTab& tab, TaskRun& run);
  // The next page's URL (empty: none).
  Result<std::string> getNextPageUrlForStaticPage(browser::BrowserTab& tab, TaskRun& run);
  // The steps on the page already open; results handed on.
  Error executeActoinsForPage(browser::BrowserTab& tab, TaskRun& run);
  // The time limit of this execution's tab whose engine limit is `engine`: the definition's own
  // when it sets a shorter one.
  utils::clock::Duration TabLimit(utils::clock::Duration engine) const;

  void Reset();

 private:
  // The step's parameter record (call with Action set).
  chrome_action::model::param::GetActionParamPtr newParam(TaskRun& run) const;
  // Reports the statistics of a run of page actions; when it succeeded, hands its rows and its
  // accepted sub-tasks to the run. Returns the run's error.
  Error handleResult(TaskRun& run, const chrome_action::ChromeRunResult& r);
};

using SpiderTaskPtr = utils::pool::Pooled<SpiderTask>;

// The job of a queued task, the run's n-th execution: a tab, the task's steps, then the task's
// failure if any and its end reported to the run.
void RunTask(TaskRun& run, SpiderTask& task, int32_t n);

// Gives the record back after its execution; the parent data are released, not cleared.
inline void recyle(SpiderTaskPtr& task) { task.reset(); }

// Logs the abort being handled ("[SpiderTask.Recover] ...", with the stack) for the task and
// returns the abort's text. Call inside a catch block.
std::string Recover(const SpiderTask& task);

}  // namespace trawlmate::spider_engine::task::model

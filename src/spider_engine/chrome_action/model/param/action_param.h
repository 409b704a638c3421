// The per-execution record handed to every component (`GetActionParam`): the context map, the
// cookies handed down, and the records the page actions of one execution fill (extraction
// result, accepted sub-tasks, the page's cookies, the page-turning results). The engine takes one
// per step with `NewGetActionParam` and gives it back with `Recyle` after taking its results;
// the page actions built from it hold pointers into it and must have run by then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "spider_engine/chrome_action/model/result/turn_page_result.h"
#include "utils/clock/clock.h"
#include "utils/context_map/context_map.h"
#include "utils/pool/reuse_pool.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::chrome_action::model::param {

// How the page loads of one execution treat their host: the service's limits, tightened by the
// definition.
struct HostPolicy {
  int concurrency = 8;             // page loads of the host in flight at once
  utils::clock::Duration delay{};  // the least time between two, before the jitter
  bool obeyRobots = false;
};

struct GetActionParam {
  // "task_id", "describe", "biz_id", "depth" of the execution.
  utils::context_map::ContextMap ContextMap;
  // Cookies handed down by the parent task (empty for roots).
  std::vector<conf::CookieConf> ParentCookies;
  // The run-wide sub-task de-duplication record; locks itself.
  std::shared_ptr<result::SubTaskDeqResult> SubTaskDeqResult;
  // What the extraction steps find, holding the parent's data.
  result::DataExactResultPtr ExactResult;
  // Sub-tasks the extraction steps accepted.
  std::vector<result::SubTaskResult> SubTaskResults;
  // The page's cookies read back after the steps; shared with the page action that fills it.
  std::shared_ptr<std::vector<conf::CookieConf>> CurrentCookies =
      std::make_shared<std::vector<conf::CookieConf>>();
  result::CheckAndTurnPageResult CheckAndTurnPageResult;
  result::GetNextPageResult GetNextPageResult;
  // Told of each failed attempt of a run of page actions that will be tried again: the retry's
  // number (from 1), the most retries the run may make, and the attempt's error. Empty: nobody
  // listens. Called on the worker running the execution.
  std::function<void(int retry, int retries, const Error& err)> OnRetry;
  // Told as each step of the definition begins, with the step's name (as in FailedStep). Empty:
  // nobody listens. Called on the worker running the execution.
  std::function<void(const std::string& step)> OnStep;
  // Told of what the run's feed shows that is no failure of the execution: a back-off of its host,
  // a page robots.txt forbids. Empty: nobody listens. Called on the worker running the execution.
  std::function<void(const std::string& text)> OnNotice;
  // Set by the action service from its definition before the page actions are built.
  HostPolicy Host;
  // The definition's step whose page action failed in the last attempt ("user_actions[2]
  // wait_sel_visible sel_key:[...]"), set by the action service for its retry record and log;
  // null when the attempt failed elsewhere. Points into the action service, which outlives it.
  const std::string* FailedStep = nullptr;

  // Empties every field (called when the record goes back to the pool).
  void Reset();
};

// The name the user actions and page cookies know the record by.
using ActionParam = GetActionParam;

using GetActionParamPtr = utils::pool::ReusePool<GetActionParam>::Ptr;

// Takes a cleared record from the pool and fills it; the extraction result is a new one holding
// the parent's field results and list-to-row rows.
GetActionParamPtr NewGetActionParam(utils::context_map::ContextMap context_map,
                                    std::vector<conf::CookieConf> parent_cookies,
                                    std::shared_ptr<const result::TableFieldMap> parent_field_result,
                                    std::shared_ptr<const std::vector<result::TableRows>> parent_list_to_row,
                                    std::shared_ptr<result::SubTaskDeqResult> sub_task_deq);

// Gives the record back; it is reset and the pointer is empty afterwards.
inline void Recyle(GetActionParamPtr& param) { param.reset(); }

}  // namespace trawlmate::spider_engine::chrome_action::model::param

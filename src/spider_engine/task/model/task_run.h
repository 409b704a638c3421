// What a task sees of the run it belongs to (`TaskRun`): it makes tasks, queues them and paging
// loops, counts and reports the executions it runs itself, hands over rows, gets and gives back
// tabs, and pauses. The run implements it; tasks, paging loops and child generation know the run
// only through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "spider_engine/chrome_action/service.h"
#include "spider_engine/task/model/paging_loop.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/run/steering.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::model {

class TaskRun {
 public:
  virtual ~TaskRun() = default;

  // The action service of a definition, or "chromeActionService not exist, taskId:[%d]".
  virtual Result<chrome_action::ServicePtr> Definition(int64_t taskId) = 0;
  // A task for (task id, biz id, depth) at the parent's index path followed by `index`, with its
  // definition resolved.
  virtual SpiderTaskPtr NewTask(int64_t taskId, std::string bizId, int32_t depth, int index,
                                const std::vector<int>& parentIndexArr) = 0;

  // Counts the task begun, reports it and queues its execution; `after`, when given, runs once
  // the execution has ended (or was dropped unrun).
  virtual void Submit(SpiderTaskPtr task, std::function<void()> after = nullptr) = 0;
  // Queues a paging loop as one job, counted as outstanding until it ends.
  virtual void SubmitLoop(PagingLoop loop) = 0;

  // The accounting of an execution a paging loop runs itself: begun (its number n in the run),
  // finished (`logText` formats n, the time taken and the progress), failed.
  virtual int32_t Begin(const SpiderTask& task, const std::string& bizId,
                        const std::string& currentBizId) = 0;
  virtual void Finish(const char* logText, const SpiderTask& task, int32_t n,
                      utils::clock::SteadyTime start, const std::string& bizId,
                      const std::string& currentBizId) = 0;
  virtual void Fail(const SpiderTask& task, const std::string& errBizId, const std::string& bizId,
                    const std::string& currentBizId, const Error& err) = 0;
  // A task error of no execution (a child that cannot be made).
  virtual void TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                         const Error& err) = 0;
  // An attempt of a step of `task` that will be tried again.
  virtual void Retry(const SpiderTask& task, int retry, int retries, const Error& err) = 0;
  // What the run's feed shows of `task` that is no failure (a back-off, a page robots.txt
  // forbids).
  virtual void Notice(const SpiderTask& task, const std::string& text) = 0;
  // `task`'s execution begins the definition step named `step` (shown while in flight).
  virtual void Step(const SpiderTask& task, const std::string& step) {
    (void)task;
    (void)step;
  }
  // What an extraction of `task` missed (taken from `parts`).
  virtual void Extracted(const SpiderTask& task,
                         chrome_action::model::result::MutilRowResult& parts) = 0;
  // The rows of one execution, for the run's grouped store.
  virtual void HandOverRows(chrome_action::model::param::DataStoreParamPtr rows) = 0;

  // Waits while the run is paused; then whether a paging loop may begin its next page.
  virtual run::Admission Admit() = 0;
  // Whether the run is paused now (a loop holding a tab gives it back before it waits).
  virtual bool Paused() = 0;

  // A tab that ends after `timeout`, when given back, or with the run. While the run is paused
  // the call waits.
  virtual std::unique_ptr<browser::BrowserTab> TakeTab(utils::clock::Duration timeout) = 0;
  virtual void GiveTab(browser::BrowserTab& tab) = 0;
  // Waits `wait` (as given: scale it first) unless the run is paused, stopped or ends first (see
  // run::Nap), so a loop does not go on into a run that has ended nor hold its tab in a pause.
  virtual run::Nap Sleep(utils::clock::Duration wait) = 0;
  // The run's context: done when the run ends.
  virtual const utils::ContextPtr& Context() = 0;
  // How many executions the run runs at once.
  virtual int Workers() const = 0;
  // The run-wide record of the children already offered.
  virtual const std::shared_ptr<chrome_action::model::result::SubTaskDeqResult>& Offered() = 0;
};

}  // namespace trawlmate::spider_engine::task::model

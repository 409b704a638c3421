// The status reporter of one run (`TaskPoolStatusStats`): builds the delta records of the run
// and hands them to the result service, counting per kind the records not yet handled. `Wait`
// returns once the result service has handled every record reported so far, so the end of a run
// never reads the run's results while some of its reports are still on their way. Any number of
// workers report at once. Each count is shared with the completion callbacks of its records, so a
// callback that comes after the reporter is gone (a run that broke down before its wait) is
// harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/service.h"
#include "utils/clock/clock.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::task::model::po {

class TaskPoolStatusStats {
 public:
  // Registers the run (tag, title, description, now) with the result service.
  TaskPoolStatusStats(std::string tag, std::shared_ptr<task_result::Service> service,
                      const std::string& title, const std::string& describe);
  TaskPoolStatusStats(const TaskPoolStatusStats&) = delete;
  TaskPoolStatusStats& operator=(const TaskPoolStatusStats&) = delete;

  void TaskCountChange(const std::string& tag, int32_t countDelta, int32_t finishCountDelta);
  // Executions dropped unrun because the run was stopped.
  void TaskStopped(const std::string& tag, int32_t stoppedCountDelta);
  void RunStateChange(const std::string& tag, channel_delta::RunState state);
  void AppendTaskErr(const std::string& tag, int32_t depth, int64_t taskId,
                     const std::string& bizId, const Error& err);
  // A failed attempt that is tried again (see channel_delta::NewTaskRetryDelta).
  void AppendTaskRetry(const std::string& tag, int32_t depth, int64_t taskId,
                       const std::string& bizId, int retry, int retries, const Error& err);
  // A record of the run's feed that is no failure (see channel_delta::NewTaskNoticeDelta).
  void AppendTaskNotice(const std::string& tag, int32_t depth, int64_t taskId,
                        const std::string& bizId, const std::string& text);
  void ReceiveFieldNotExistMap(const std::string& tag, int64_t taskId, const std::string& bizId,
                               int32_t depth, channel_delta::LabelListMap m);
  void ReceiveValueCheckMap(const std::string& tag, int64_t taskId, const std::string& bizId,
                            int32_t depth, channel_delta::LabelListMap m);
  void ReceiveOptimizeErrMap(const std::string& tag, int64_t taskId, const std::string& bizId,
                             int32_t depth, channel_delta::LabelErrMap m);
  void ReceiveStoreResult(const std::string& tag, channel_delta::DataStoreResultPtr result);
  void ReceiveCostTime(const std::string& tag, int32_t costSecond, utils::clock::WallTime endTime);
  void ReceiveNewTask(int64_t taskId, const std::string& url, const std::string& bizId,
                      const std::string& currentBizId, int32_t total, int pageType);
  void ReceiveFinishTask(int64_t taskId, const std::string& url, const std::string& bizId,
                         const std::string& currentBizId, int32_t costSecond, int32_t finishCount,
                         double progress, int pageType);
  void ReceiveErrorTask(int64_t taskId, const std::string& url, const std::string& bizId,
                        const std::string& currentBizId, const std::string& errorMsg, int pageType);

  // Waits until every record reported so far has been handled.
  void Wait();
  // Drops the result service.
  void Recycle();

  const std::string& Tag() const { return Tag_; }

 private:
  using CounterPtr = std::shared_ptr<utils::WaitCounter>;
  // The completion callback of one record of the kind counted by `wg`; it holds the count.
  static task_result::AfterFunc Done(const CounterPtr& wg);
  // Counts one record of `wg` and hands it over through `call`.
  static void handOver(const CounterPtr& wg,
                       const std::function<void(task_result::AfterFunc)>& call);

  std::string Tag_;
  std::shared_ptr<task_result::Service> TaskResultService;
  const CounterPtr taskCountWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr taskErrWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr fieldNotExistWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr valueCheckWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr storeResultWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr optimizeErrWG = std::make_shared<utils::WaitCounter>();
  const CounterPtr costTimeWg = std::make_shared<utils::WaitCounter>();
  const CounterPtr newTaskWg = std::make_shared<utils::WaitCounter>();
  const CounterPtr finishTaskWg = std::make_shared<utils::WaitCounter>();
  const CounterPtr errorTaskWg = std::make_shared<utils::WaitCounter>();
};

}  // namespace trawlmate::spider_engine::task::model::po

// The task pool (`TaskPool`): the engine of one run. It owns the run's worker pool (one tab, so
// one browser process, per running job), the browser launcher, the begun and finished counters,
// the run-wide sub-task de-duplication record, the status reporter and the grouped store. Roots
// are submitted once (a normal task, a range of pages or an open-ended page run); running tasks
// submit their children into the same pool. `Wait` returns when the whole tree has run, every
// row is stored, the attachment is written and every report has been handled; `Recycle` then
// ends the run's browsers. One pool serves exactly one run.
//
// Every execution is counted begun when it is submitted (a page: when it starts) and finished
// when it ends, whether it succeeded, failed or aborted, so a run's progress reaches 100 %. A
// failed or aborted normal task is reported as a task error and an error task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/component/data_store/dependencies.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "spider_engine/task/model/po/task_pool_status_stats.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task_result/service.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::task::model {

using chrome_action::model::param::DataStoreParam;
using chrome_action::model::param::DataStoreParamPtr;
using chrome_action::model::param::GroupStoreParam;

// Entries of a group after which the group is stored.
inline constexpr int kDefaultMergeRows = 30;

class TaskPool {
 public:
  // A pool for the run `poolTag` with `size` workers (at least one); registers the run with the
  // result service. The launcher and the pauses of the run end with `parent`.
  static std::unique_ptr<TaskPool> NewTaskPool(const utils::ContextPtr& parent, std::string poolTag,
                                               int size, std::string title,
                                               std::string attachFileName,
                                               const std::string& describe, int mergeRows,
                                               std::shared_ptr<task_result::Service> resultService);
  ~TaskPool();  // Recycle()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // A root task of depth 1 and index path [1].
  void SubmitNormalTask(int64_t taskId, const std::string& bizId);
  // Pages `firstPage` .. `firstPage + pages - 1` of a definition, by its kind of paging, with a
  // pause of `pageWaitTime` seconds between pages; the run's time-out is 10 minutes per page
  // (capped, never wrapping). Pages appended to the URL are queued as the run makes room for them:
  // a page is queued once fewer pages than the run has workers are waiting or running, so this
  // call returns only when the last page is queued (or the run has ended); the paging loops are
  // one job each and the call returns at once.
  void SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages, int32_t pageWaitTime);
  // Pages from `bizId` on until there is no next page, within `timeoutMinutes` (capped). A next
  // page already visited by the loop ends it (logged once), and so does reaching MaxPages pages.
  void SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId, int32_t pageWaitTime,
                             int32_t timeoutMinutes);

  // Blocks until the run is complete (tree, stores, attachment, reports).
  void Wait();
  // Ends every browser of the run and drops the run's data. Safe to call twice.
  void Recycle();

  const std::string& poolTag() const { return poolTag_; }
  const std::string& title() const { return title_; }
  // The name the run's attachment is written under.
  const std::string& attachFileName() const { return attachFileName_; }
  // The attachment written by Wait (empty: none).
  const std::string& attachFullName() const { return attachFullName_; }
  int32_t Count() const { return count.load(); }
  int32_t FinishCount() const { return finishCount.load(); }
  // Uses `s` for the MySQL stores of this run instead of the process-wide database.
  void SetSpecificTableService(dal::specific_table::Service* s) {
    dService.SetSpecificTableService(s);
  }

  // Keeps a workbook of every row the run hands to its stores, one sheet per table with the
  // columns of the table's "create_fields" (the sheets a workbook store writes). Call before
  // the run's first task.
  void KeepExtractedRows();
  // The kept rows, once the run is complete (after Wait); null unless kept. Spends them.
  std::unique_ptr<dal::excel::Service> TakeExtractedRows() { return std::move(extractedRows_); }

  // ---- for the engine's own parts (spider tasks, sub-task generation, page loops) ----

  // Counts the task begun, reports it and queues its execution; `after`, when given, runs once
  // the execution has ended (or was dropped unrun).
  void submit(SpiderTaskPtr task, std::function<void()> after = nullptr);
  // Queues a store job for the rows of one execution; null does nothing.
  void receiveData(DataStoreParamPtr param);
  // Queues a page loop as one job, counted as outstanding until it ends.
  void submitLoop(std::function<void()> loop);
  // One page of an in-place paged loop in `tab`: whether the loop may go on, and the error that
  // stopped it. Gives the task back.
  Result<bool> executeSingleForDynamicPage(browser::BrowserTab& tab, SpiderTaskPtr task,
                                           const std::string& currentBizId, bool isFirstPage);
  // One page of a next-URL paged loop in its own tab: the next page's URL (empty: none) and the
  // error that stopped the loop. Gives the task back.
  Result<std::string> executeSingleForStaticPage(SpiderTaskPtr task,
                                                 const std::string& currentBizId,
                                                 utils::clock::Duration tabTimeout);
  // Pauses `seconds` (through the shared clock) unless the run ends first.
  void pause(int32_t seconds) const;

  std::unique_ptr<browser::BrowserTab> NewTab(utils::clock::Duration timeout) const;
  po::TaskPoolStatusStats& TaskPoolStatusStats() { return *TaskPoolStatusStats_; }
  const std::shared_ptr<chrome_action::model::result::SubTaskDeqResult>& SubTaskDeqResult() const {
    return SubTaskDeqResult_;
  }

 private:
  TaskPool() = default;

  // The begun accounting of one execution: its number n in the run.
  int32_t beginExecution(const SpiderTask& task, const std::string& bizId,
                         const std::string& currentBizId);
  // The finished accounting of one execution (counter, log line, reports).
  void finishExecution(const char* logText, const SpiderTask& task, int32_t n,
                       utils::clock::SteadyTime start, const std::string& bizId,
                       const std::string& currentBizId);
  // A failed execution: task error and error task.
  void reportFailure(const SpiderTask& task, const std::string& errBizId, const std::string& bizId,
                     const std::string& currentBizId, const Error& err);
  // The job of one submitted spider task.
  void runTask(SpiderTask& task, int32_t n);
  void submitDynamicPageTask(int64_t taskId, const std::string& bizId, int32_t firstPage,
                             int32_t pages, bool limited, int32_t pageWaitTime,
                             utils::clock::Duration timeout);
  void submitStaticPageTask(int64_t taskId, const std::string& bizId, int32_t firstPage,
                            int32_t pages, bool limited, int32_t pageWaitTime,
                            utils::clock::Duration timeout);
  // URL appending: queues the pages one by one as the run makes room (see SubmitPageTask).
  void feedAppendedPages(int64_t taskId, int32_t firstPage, int32_t pages, int32_t pageWaitTime);
  // Waits until fewer than `workers_` appended pages are queued or running, then counts one
  // more; false when the run ends first.
  bool claimPageRoom();
  // Stores every entry of the group through its definition's store, then empties the group.
  // Call with dataStoreLock held.
  void doGroupStore(GroupStoreParam& group);
  // Counts the rows of `param` that cannot be stored as failed, with the reason, on the run's
  // store results and task errors.
  void reportRowsWithoutUniq(const DataStoreParam& param);

  std::string poolTag_;
  std::string title_;
  std::string attachFileName_;
  std::string attachFullName_;
  utils::ContextPtr ctx_;
  int workers_ = 1;
  // Appended pages queued or running, under pageRoomMu_ (before the pool: its jobs use them).
  std::mutex pageRoomMu_;
  std::condition_variable pageRoomCv_;
  int pagesQueued_ = 0;
  std::unique_ptr<utils::WorkerPool> pool;
  utils::WaitCounter wg;
  std::shared_ptr<browser::Browser> Wb;
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> finishCount{0};
  std::shared_ptr<chrome_action::model::result::SubTaskDeqResult> SubTaskDeqResult_;
  std::unique_ptr<po::TaskPoolStatusStats> TaskPoolStatusStats_;
  std::unique_ptr<utils::WorkerPool> dataStorePool;
  utils::WaitCounter dataStoreWg;
  std::mutex dataStoreLock;
  int mergeRows = kDefaultMergeRows;
  GroupStoreParam groupStoreParam;
  std::map<std::string, std::set<std::string>> uniqFieldVMap;
  chrome_action::component::data_store::Dependencies dService;
  std::unique_ptr<dal::excel::Service> extractedRows_;  // written with dataStoreLock held
  std::shared_ptr<task_result::Service> resultService_;
  std::once_flag recycled_;
};

}  // namespace trawlmate::spider_engine::task::model

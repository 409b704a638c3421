// The task pool (`TaskPool`): the engine of one run, put together from three parts — a frontier
// (where executions wait for a worker, with the begun/finished counts and the record of children
// already offered), a tab source (how a worker gets a tab) and an outcome (reports, rows, the
// attachment). Roots are submitted once (a normal task, a range of pages or an open-ended page
// run); running tasks reach the run through `TaskRun` only. `Wait` returns when the whole tree
// has run, every row is stored, the attachment is written and every report has been handled;
// `Recycle` then ends the run's tabs. One pool serves exactly one run.
//
// Every execution is counted begun when it is submitted (a page: when it starts) and finished
// when it ends, whether it succeeded, failed or aborted, so a run's progress reaches 100 %. A
// failed or aborted normal task is reported as a task error and an error task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "spider_engine/task/engine.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/model/task_run.h"
#include "spider_engine/task/run/frontier.h"
#include "spider_engine/task/run/outcome.h"
#include "spider_engine/task/run/redis_run.h"
#include "spider_engine/task/run/steering.h"
#include "spider_engine/task/run/tab_source.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::model {

using run::kDefaultMergeRows;

class TaskPool final : public TaskRun {
 public:
  // What names and sizes one run.
  struct Options {
    std::string tag;  // the run tag
    int workers = 1;  // at least one
    std::string title;
    std::string attachFileName;
    std::string describe;
    int mergeRows = kDefaultMergeRows;
    // A run shared through Redis: coordinated by this pool, or (`member`) worked for by it.
    std::shared_ptr<run::RedisRun> distributed;
    bool member = false;
    // The root, named in the task error of a stopped run.
    int64_t rootTaskId = 0;
    std::string rootBizId;
  };
  // A run of `engine`, registered with its result service. The tabs and pauses of the run end
  // with `parent`.
  static std::unique_ptr<TaskPool> NewTaskPool(const Engine& engine,
                                               const utils::ContextPtr& parent, Options options);
  ~TaskPool() override;  // Recycle()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // A root task of depth 1 and index path [1].
  void SubmitNormalTask(int64_t taskId, const std::string& bizId);
  // A range of pages (see SubmitPageTask in page_task.h).
  void SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages, int32_t pageWaitTime);
  // An open-ended page run (see SubmitNoLimitPageTask in page_task.h).
  void SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId, int32_t pageWaitTime,
                             int32_t timeoutMinutes);

  // Blocks until the run is complete (tree, stores, attachment, reports).
  void Wait();
  // Ends every tab of the run and drops the run's data. Safe to call twice.
  void Recycle();

  const std::string& poolTag() const { return options_.tag; }
  const std::string& title() const { return options_.title; }
  // The name the run's attachment is written under.
  const std::string& attachFileName() const { return options_.attachFileName; }
  // The attachment written by Wait (empty: none).
  const std::string& attachFullName() const { return outcome_->AttachFullName(); }
  int32_t Count() const { return frontier_->Begun(); }
  int32_t FinishCount() const { return frontier_->Finished(); }

  // Keeps a workbook of every row the run hands to its stores, one sheet per table with the
  // columns of the table's "create_fields" (the sheets a workbook store writes). Call before
  // the run's first task.
  void KeepExtractedRows() { outcome_->KeepExtractedRows(); }
  // The kept rows, once the run is complete (after Wait); null unless kept. Spends them.
  std::unique_ptr<dal::excel::Service> TakeExtractedRows() { return outcome_->TakeExtractedRows(); }
  // The run's outcome.
  run::Outcome& outcome() { return *outcome_; }
  // Stop, pause and resume. The run is also listed in the engine's run controls while it lasts.
  run::RunControl& control() { return *control_; }

  // ---- TaskRun ----
  Result<chrome_action::ServicePtr> Definition(int64_t taskId) override;
  SpiderTaskPtr NewTask(int64_t taskId, std::string bizId, int32_t depth, int index,
                        const std::vector<int>& parentIndexArr) override;
  void Submit(SpiderTaskPtr task, std::function<void()> after = nullptr) override;
  void SubmitLoop(PagingLoop loop) override { frontier_->PushLoop(std::move(loop)); }
  int32_t Begin(const SpiderTask& task, const std::string& bizId,
                const std::string& currentBizId) override;
  void Finish(const char* logText, const SpiderTask& task, int32_t n,
              utils::clock::SteadyTime start, const std::string& bizId,
              const std::string& currentBizId) override;
  void Fail(const SpiderTask& task, const std::string& errBizId, const std::string& bizId,
            const std::string& currentBizId, const Error& err) override;
  void TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                 const Error& err) override {
    outcome_->TaskError(depth, taskId, bizId, err);
  }
  void Retry(const SpiderTask& task, int retry, int retries, const Error& err) override;
  void Notice(const SpiderTask& task, const std::string& text) override;
  void Step(const SpiderTask& task, const std::string& step) override;
  void Extracted(const SpiderTask& task,
                 chrome_action::model::result::MutilRowResult& parts) override {
    outcome_->Extracted(task.TaskId, task.BizId, task.Depth, parts);
  }
  void HandOverRows(chrome_action::model::param::DataStoreParamPtr rows) override {
    outcome_->Rows(std::move(rows));
  }
  run::Admission Admit() override { return control_->Admit(); }
  bool Paused() override { return control_->Paused(); }
  std::unique_ptr<browser::BrowserTab> TakeTab(utils::clock::Duration timeout) override {
    (void)control_->AwaitUnpaused();  // a run that ended gives a tab that fails at once
    return tabs_->Take(timeout);
  }
  void GiveTab(browser::BrowserTab& tab) override;
  run::Nap Sleep(utils::clock::Duration wait) override { return control_->Sleep(wait); }
  const utils::ContextPtr& Context() override { return ctx_; }
  int Workers() const override { return options_.workers; }
  const std::shared_ptr<chrome_action::model::result::SubTaskDeqResult>& Offered() override {
    return frontier_->Offered();
  }

 private:
  TaskPool() = default;
  // A pushed execution counted begun as number `n`: counted, reported, logged.
  void Submitted(const SpiderTask& task, int32_t n);
  // The run was stopped, paused or resumed.
  void steered(run::RunState state, utils::clock::Duration grace);

  Options options_;
  chrome_action::RegistryPtr definitions_;
  utils::ContextPtr ctx_;
  // The context the run was made under: the attachment of a stopped run is still written with it.
  utils::ContextPtr parent_;
  std::shared_ptr<run::RunControl> control_;
  std::shared_ptr<run::RunControls> controls_;  // where the control is listed; null: nowhere
  std::shared_ptr<run::InFlight> inFlight_ = std::make_shared<run::InFlight>();
  std::thread graceTimer_;  // a stop's grace, then the tabs close; joined by Recycle
  std::unique_ptr<run::Outcome> outcome_;
  std::unique_ptr<run::TabSource> tabs_;
  std::unique_ptr<run::Frontier> frontier_;  // last: its workers stop before the parts they use
  std::once_flag recycled_;
};

}  // namespace trawlmate::spider_engine::task::model

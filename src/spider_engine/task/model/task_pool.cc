/*
 * Builds a run from its parts and connects them: the frontier queues and schedules work, the tab
 * source lends tabs, the control steers, and the outcome takes the reports. Submitted tasks go to
 * the frontier, which calls back into the pool to make tasks, run them or walk paging loops.
 * Executions report through Begin or Submitted, then Step, Retry, Notice or Fail, and at last
 * Finish. Wait drains the frontier before it completes the outcome, and Recycle takes the parts
 * down in a fixed order.
 */
#include "spider_engine/task/model/task_pool.h"

#include <fmt/format.h>

#include "client/log.h"
#include "client/metrics.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task/model/page_task.h"
#include "spider_engine/task/run/distributed.h"

namespace trawlmate::spider_engine::task::model {

namespace clock = utils::clock;

std::unique_ptr<TaskPool> TaskPool::NewTaskPool(const Engine& engine,
                                                const utils::ContextPtr& parent, Options options) {
  std::unique_ptr<TaskPool> p(new TaskPool());
  // Zero or a negative number becomes one worker before the count reaches the frontier.
  if (options.workers < 1) options.workers = 1;
  p->options_ = std::move(options);
  const Options& o = p->options_;
  p->definitions_ = engine.Definitions;
  // A child context, so cancelling this run leaves the parent alone. The parent is kept as well,
  // because Wait completes the outcome with it.
  p->ctx_ = utils::Context::WithCancel(parent);
  p->parent_ = parent;
  p->control_ = std::make_shared<run::RunControl>(p->ctx_);
  // Captures the raw pointer, not the unique_ptr: the pool's address stays the same when ownership
  // moves to the caller.
  auto findDefinition = [pool = p.get()](int64_t taskId) { return pool->Definition(taskId); };
  // A member process reports through the distributed run, whereas a single process or the
  // coordinator writes the results itself.
  if (o.distributed && o.member) {
    p->outcome_ = std::make_unique<run::RemoteOutcome>(o.distributed, engine.Mysql, findDefinition);
  } else {
    p->outcome_ = std::make_unique<run::LocalOutcome>(
        run::LocalOutcome::Options{o.tag, o.title, o.describe, o.attachFileName, o.mergeRows},
        engine.Results, engine.Mysql, findDefinition);
  }
  p->tabs_ = engine.NewTabSource ? engine.NewTabSource(p->ctx_)
                                 : std::make_unique<run::LauncherTabSource>(p->ctx_);
  if (o.distributed) {
    // The coordinator's frontier takes a reference to the outcome, so the outcome must be made
    // earlier and live longer.
    p->frontier_ = o.member ? run::DistributedFrontier::Member(o.distributed, o.workers)
                            : run::DistributedFrontier::Coordinator(o.distributed, *p->outcome_,
                                                                    p->ctx_);
  } else {
    p->frontier_ = engine.NewFrontier ? engine.NewFrontier(o.tag, o.workers)
                                      : std::make_unique<run::LocalFrontier>(o.tag, o.workers);
  }
  TaskPool* pool = p.get();
  // From here on the callbacks may run, and they use the control, the outcome and the tabs, so
  // those are set up above. They are matched by position, so their order matters.
  p->frontier_->Start({
      [pool](int64_t taskId, std::string bizId, int32_t depth, int index,
             const std::vector<int>& parentIndexArr) {
        return pool->NewTask(taskId, std::move(bizId), depth, index, parentIndexArr);
      },
      [pool](SpiderTask& task, int32_t n) { RunTask(*pool, task, n); },
      [pool](const PagingLoop& loop) { RunPagingLoop(*pool, loop); },
      [pool](const SpiderTask& task, int32_t n) { pool->Submitted(task, n); },
      [pool] { return pool->control_->Admit(); },
      [pool](const SpiderTask& task, int32_t n) { pool->outcome_->Dropped(task, n); },
  });
  p->control_->SetListener(
      [pool](run::RunState state, clock::Duration grace) { pool->steered(state, grace); });
  // Registered last, so whoever steers the run through the list finds a complete pool.
  if (engine.Controls) {
    p->controls_ = engine.Controls;
    p->controls_->Add(
        {o.tag, o.distributed ? o.distributed->id() : "", p->control_, !o.member, p->inFlight_});
  }
  return p;
}

TaskPool::~TaskPool() { Recycle(); }

Result<chrome_action::ServicePtr> TaskPool::Definition(int64_t taskId) {
  return definitions_->Service(taskId);
}

SpiderTaskPtr TaskPool::NewTask(int64_t taskId, std::string bizId, int32_t depth, int index,
                                const std::vector<int>& parentIndexArr) {
  // A failed lookup does not stop the task from being made. The error is stored in Action and
  // comes back when the task is executed, so it shows up as a failed task.
  Result<chrome_action::ServicePtr> action = Definition(taskId);
  auto task = utils::pool::Take<SpiderTask>();
  task->TaskId = taskId;
  task->BizId = std::move(bizId);
  task->Depth = depth;
  // Makes room for the parent's path and the task's own index at once. A parent path {2, 5} with
  // index 3 gives {2, 5, 3}; a root with index 1 gives {1}.
  task->IndexArr.reserve(parentIndexArr.size() + 1);
  task->IndexArr = parentIndexArr;
  task->IndexArr.push_back(index);
  // The URL template and page type of the definition (none: empty and normal).
  if (action.value) {
    const chrome_action::TaskConf& conf = action.value->GetTaskConf();
    task->OriginUrl = conf.Url;
    if (conf.TaskType == chrome_action::model::conf::NormalTask) {
      task->PageType = channel_delta::kNormalPage;
    } else if (conf.IsDynamic()) {
      task->PageType = channel_delta::kDynamicPage;
    } else {
      task->PageType = channel_delta::kStaticPage;
    }
  }
  // Moved last, since the definition is read from it above.
  task->Action = std::move(action);
  return task;
}

void TaskPool::GiveTab(browser::BrowserTab& tab) {
  // Given back before the pause is checked, so that Idle sees this tab as returned. The call to
  // Idle in steered cannot cover tabs still in use when the pause began.
  tabs_->Give(tab);
  // The last tab given back in a pause lets the browser go.
  if (control_->Paused()) tabs_->Idle();
}

// ---- steering ----

void TaskPool::steered(run::RunState state, clock::Duration grace) {
  client::Default().Info(
      fmt::format("[TaskPool.Steer] the run is {}", channel_delta::RunStateName(state)),
      {{"tag", options_.tag}});
  outcome_->Steered(state);
  if (state == run::RunState::kPaused) tabs_->Idle();
  // The other states need nothing more. Stopping may come only once, because assigning to a
  // std::thread that is still joinable ends the process.
  if (state != run::RunState::kStopping) return;
  // Left out for members, so a stop of a distributed run is counted and recorded by the
  // coordinator and not again by each process.
  if (!options_.member) {
    client::metrics::Global().RunsStopped().Increment();
    outcome_->TaskError(1, options_.rootTaskId, options_.rootBizId,
                        Error::Msg("[TaskPool.Stop] the run was stopped by request"));
  }
  // What is in flight has the grace to finish; then its tabs close and it ends as it fails.
  graceTimer_ = std::thread([this, grace] {
    // The sleep is tied to the context, so the cancel in Recycle cuts it short and the join there
    // need not wait out the grace.
    if (!clock::Sleep(ctx_, grace)) tabs_->Close();
  });
}

// ---- accounting ----

int32_t TaskPool::Begin(const SpiderTask& task, const std::string& bizId,
                        const std::string& currentBizId) {
  // For executions that do not come through the queue. Queued tasks get their number from the
  // frontier and are counted in Submitted; an execution that went through both would count twice.
  int32_t n = frontier_->Begin();
  client::metrics::Global().TasksBegun().Increment();
  outcome_->Begun(task, n, bizId, currentBizId);
  return n;
}

void TaskPool::Finish(const char* logText, const SpiderTask& task, int32_t n,
                      clock::SteadyTime start, const std::string& bizId,
                      const std::string& currentBizId) {
  // The entry is keyed by the task's address, so it must end before the record goes back to the
  // pool and the address is used for another task.
  inFlight_->End(&task);
  int32_t f = frontier_->Finish();
  client::metrics::Global().TasksFinished().Increment();
  int32_t total = frontier_->Begun();
  // The share of executions begun so far, so it can fall when new ones begin: 3 finished of 4 give
  // 75, and with 2 more begun 3 of 6 give 50. The test avoids dividing by zero.
  double progress = total == 0 ? 0 : static_cast<double>(f) / static_cast<double>(total) * 100;
  auto elapsed = clock::SteadyNow() - start;
  // The text is a run-time format string whose placeholders must fit, in order, the number, the
  // formatted duration and the percentage as a double.
  client::Default().Info(
      fmt::format(fmt::runtime(logText), n, clock::FormatDuration(elapsed), progress),
      {{"taskId", task.TaskId}, {"bizId", task.BizId}, {"depth", task.Depth}});
  outcome_->Finished(task, f, progress, elapsed, bizId, currentBizId);
}

void TaskPool::Fail(const SpiderTask& task, const std::string& errBizId, const std::string& bizId,
                    const std::string& currentBizId, const Error& err) {
  // Records the failure only; the caller must still call Finish, or the execution remains in
  // flight and the progress falls short.
  client::metrics::Global().TasksFailed().Increment();
  outcome_->Failed(task, errBizId, bizId, currentBizId, err);
}

void TaskPool::Retry(const SpiderTask& task, int retry, int retries, const Error& err) {
  // Shows the wait in the in-flight list, with an empty URL, while the line below puts the retry
  // on the run's feed.
  inFlight_->Step(&task, fmt::format("waiting to try again ({}/{})", retry, retries),
                  [] { return std::string(); });
  outcome_->Retried(task.Depth, task.TaskId, task.BizId, retry, retries, err);
}

void TaskPool::Notice(const SpiderTask& task, const std::string& text) {
  outcome_->Noticed(task.Depth, task.TaskId, task.BizId, text);
}

void TaskPool::Step(const SpiderTask& task, const std::string& step) {
  // Updates the in-flight list and reports nothing to the outcome. The URL is passed as a
  // function, which leaves building it to the list; without an action service it is empty.
  inFlight_->Step(&task, step, [&task] {
    if (!task.Action.value) return std::string();
    return chrome_action::model::conf::ReplaceBizId(task.Action.value->GetTaskConf().Url,
                                                    task.BizId);
  });
}

// ---- roots ----

void TaskPool::SubmitNormalTask(int64_t taskId, const std::string& bizId) {
  // A root has depth 1, index 1 and no parent path.
  SpiderTaskPtr task = NewTask(taskId, bizId, 1, 1, {});
  Submit(std::move(task));
}

void TaskPool::Submit(SpiderTaskPtr task, std::function<void()> after) {
  // An empty task is ignored, and its `after` is then not called either.
  if (!task) return;
  frontier_->Push(std::move(task), std::move(after));
}

void TaskPool::Submitted(const SpiderTask& task, int32_t n) {
  client::metrics::Global().TasksBegun().Increment();
  outcome_->Begun(task, n, task.BizId, task.BizId);
  client::Default().Info(fmt::format("[TaskPool.Submit] 第{}个任务已提交", n),
                         {{"taskId", task.TaskId}, {"bizId", task.BizId}, {"depth", task.Depth}});
}

void TaskPool::SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages,
                              int32_t pageWaitTime) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  model::SubmitPageTask(*this, taskId, firstPage, pages, pageWaitTime);
}

void TaskPool::SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId,
                                     int32_t pageWaitTime, int32_t timeoutMinutes) {
  model::SubmitNoLimitPageTask(*this, taskId, bizId, pageWaitTime, timeoutMinutes);
}

// ---- the end of the run ----

void TaskPool::Wait() {
  // A wait that could not see the run to its end has reported why; the run ends with what it
  // has.
  (void)frontier_->Drain();
  // A stopped run's tabs may be closed by now; what it collected is written all the same.
  outcome_->Complete(parent_);
}

void TaskPool::Recycle() {
  // Also for a pool whose making broke off: its parts are there up to where it stopped.
  std::call_once(recycled_, [this] {
    // Taken off the list first, so no new steering request finds the run while it is being taken
    // down.
    if (controls_) controls_->Remove(control_.get());
    if (tabs_) tabs_->Close();
    // Must precede the join below, as it wakes the grace timer from its sleep.
    if (ctx_) ctx_->Cancel();
    // No change reaches the run from here on; a stop that came in before has started its timer,
    // which the context ends.
    if (control_) control_->Retire();
    // The timer thread uses this pool, so it has to end before the pool does.
    if (graceTimer_.joinable()) graceTimer_.join();
    // Stopped before the outcome is recycled, because work in the frontier reports to the outcome.
    if (frontier_) frontier_->Stop();
    if (outcome_) outcome_->Recycle();
  });
}

}  // namespace trawlmate::spider_engine::task::model

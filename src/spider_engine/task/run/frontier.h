// The frontier of a run: where the run's executions wait until a worker takes one, the count of
// executions begun and finished, and the run-wide record of the children already offered (so a
// child is run once per run). `LocalFrontier` keeps all of it in this process: a worker pool of
// the run's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "spider_engine/task/model/paging_loop.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/run/steering.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::task::run {

using chrome_action::model::result::SubTaskDeqResult;

class Frontier {
 public:
  // What workers do with what they take, and how a pushed execution is reported begun.
  struct Jobs {
    // Makes the task of an execution taken from elsewhere (see TaskRun::NewTask).
    std::function<model::SpiderTaskPtr(int64_t taskId, std::string bizId, int32_t depth, int index,
                                       const std::vector<int>& parentIndexArr)>
        newTask;
    // Runs an execution; `n` is its number in the run.
    std::function<void(model::SpiderTask& task, int32_t n)> execute;
    // Runs every page of a paging loop.
    std::function<void(const model::PagingLoop& loop)> runLoop;
    // Reports a pushed execution counted begun as number `n`.
    std::function<void(const model::SpiderTask& task, int32_t n)> begun;
    // Asked before a worker begins an execution or a loop (it waits while the run is paused);
    // unset: always begin.
    std::function<Admission()> admit;
    // Reports the execution numbered `n` dropped unrun because the run was stopped.
    std::function<void(const model::SpiderTask& task, int32_t n)> dropped;
  };

  virtual ~Frontier() = default;

  // Sets what workers do; called once, before the first Push.
  virtual void Start(Jobs jobs) = 0;
  // Counts one execution begun and gives its number in the run (1, 2, ...).
  virtual int32_t Begin() = 0;
  // Counts one execution finished and gives how many have finished.
  virtual int32_t Finish() = 0;
  virtual int32_t Begun() const = 0;
  virtual int32_t Finished() const = 0;

  // Counts the execution of `task` begun, reports it and queues it; one worker takes it. `after`,
  // when given, runs once the execution has ended or been dropped unrun because the run stopped
  // (or, where executions wait outside this process, once it waits there).
  virtual void Push(model::SpiderTaskPtr task, std::function<void()> after) = 0;
  // Queues a paging loop, which runs its pages itself, as one job.
  virtual void PushLoop(model::PagingLoop loop) = 0;
  // Waits until every execution and loop queued so far, and those they queue, have ended; an
  // error when that can no longer be known (the run then ends with what it has).
  virtual Error Drain() = 0;
  // Stops the workers; what is still queued is dropped. Safe to call twice.
  virtual void Stop() = 0;

  // The run-wide record of the children already offered.
  virtual const std::shared_ptr<SubTaskDeqResult>& Offered() const = 0;
};

// The in-process frontier: `workers` threads (at least one) named after the run.
class LocalFrontier : public Frontier {
 public:
  LocalFrontier(const std::string& tag, int workers);
  ~LocalFrontier() override;  // Stop()

  void Start(Jobs jobs) override { jobs_ = std::move(jobs); }
  int32_t Begin() override { return ++begun_; }
  int32_t Finish() override { return ++finished_; }
  int32_t Begun() const override { return begun_.load(); }
  int32_t Finished() const override { return finished_.load(); }
  void Push(model::SpiderTaskPtr task, std::function<void()> after) override;
  void PushLoop(model::PagingLoop loop) override;
  Error Drain() override {
    outstanding_.Wait();
    return Error();
  }
  void Stop() override;
  const std::shared_ptr<SubTaskDeqResult>& Offered() const override { return offered_; }

 private:
  Jobs jobs_;
  std::atomic<int32_t> begun_{0};
  std::atomic<int32_t> finished_{0};
  utils::WaitCounter outstanding_;
  std::shared_ptr<SubTaskDeqResult> offered_;
  utils::WorkerPool pool_;  // last: stopped before the members its jobs use
};

}  // namespace trawlmate::spider_engine::task::run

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
#include "spider_engine/task/model/spider_task.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::task::run {

using chrome_action::model::result::SubTaskDeqResult;

class Frontier {
 public:
  // What a worker does with an execution it took; `n` is the execution's number in the run.
  using Execute = std::function<void(model::SpiderTask& task, int32_t n)>;

  virtual ~Frontier() = default;

  // Sets what workers do with the executions they take; called once, before the first Push.
  virtual void Start(Execute execute) = 0;
  // Counts one execution begun and gives its number in the run (1, 2, ...).
  virtual int32_t Begin() = 0;
  // Counts one execution finished and gives how many have finished.
  virtual int32_t Finish() = 0;
  virtual int32_t Begun() const = 0;
  virtual int32_t Finished() const = 0;

  // Queues an execution counted begun as number `n`; one worker takes it. `after`, when given,
  // runs once the execution has ended, or when it is dropped unrun because the run stopped.
  virtual void Push(model::SpiderTaskPtr task, int32_t n, std::function<void()> after) = 0;
  // Queues a paging loop, which runs its pages itself, as one job.
  virtual void PushLoop(std::function<void()> loop) = 0;
  // Waits until every execution and loop queued so far, and those they queue, have ended.
  virtual void Drain() = 0;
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

  void Start(Execute execute) override { execute_ = std::move(execute); }
  int32_t Begin() override { return ++begun_; }
  int32_t Finish() override { return ++finished_; }
  int32_t Begun() const override { return begun_.load(); }
  int32_t Finished() const override { return finished_.load(); }
  void Push(model::SpiderTaskPtr task, int32_t n, std::function<void()> after) override;
  void PushLoop(std::function<void()> loop) override;
  void Drain() override { outstanding_.Wait(); }
  void Stop() override;
  const std::shared_ptr<SubTaskDeqResult>& Offered() const override { return offered_; }

 private:
  Execute execute_;
  std::atomic<int32_t> begun_{0};
  std::atomic<int32_t> finished_{0};
  utils::WaitCounter outstanding_;
  std::shared_ptr<SubTaskDeqResult> offered_;
  utils::WorkerPool pool_;  // last: stopped before the members its jobs use
};

}  // namespace trawlmate::spider_engine::task::run

// The parts of a distributed run as one process sees it.
//
// Every process is a member of every run in progress: `DistributedFrontier` in the member role
// runs the run's number of workers, each taking executions from the run's stream, running them in
// this process's tabs and handing on what they produced (children, reports, rows) together with
// the execution's acknowledgement. A lease keeper tells the others that the executions in hand are
// still worked on; an execution whose worker falls silent for the lease is taken over by a live
// worker. `RemoteOutcome` is the member's outcome: it stores MySQL rows here, before the
// acknowledgement, and passes reports and the rows of attachment stores to the coordinator.
//
// The process that accepted the run coordinates it: `DistributedFrontier` in the coordinator role
// queues the roots and, while the run waits, applies the run's reports and rows to the run's own
// outcome (which feeds the dashboard and writes the attachment), beats the run's heartbeat, and
// ends the wait once every execution in the stream is acknowledged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spider_engine/chrome_action/component/data_store/dependencies.h"
#include "spider_engine/task/run/frontier.h"
#include "spider_engine/task/run/outcome.h"
#include "spider_engine/task/run/redis_run.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::run {

// The hand-off of the step the calling thread is running for a distributed run (null: none).
HandOff* CurrentHandOff();
// Adds `op` to the calling step's hand-off, or hands it on alone outside any step.
void HandOn(RedisRun& run, HandOff::Op op);

// How long the coordinator waits on a Redis that does not answer before the run fails.
inline constexpr auto kRedisLossGrace = std::chrono::seconds(5);
// The coordinator's heartbeat: renewed this often, and taken as gone this long after the last.
inline constexpr auto kHeartbeatEvery = std::chrono::seconds(2);
inline constexpr auto kHeartbeatTtl = std::chrono::seconds(10);

class DistributedFrontier : public Frontier {
 public:
  // A member with `workers` workers taking the run's executions.
  static std::unique_ptr<DistributedFrontier> Member(std::shared_ptr<RedisRun> run, int workers);
  // The coordinator: queues the roots; its Drain applies the run's reports and rows to `outcome`
  // until the run is done, or fails it when Redis is lost for kRedisLossGrace, or ends with `ctx`.
  static std::unique_ptr<DistributedFrontier> Coordinator(std::shared_ptr<RedisRun> run,
                                                          Outcome& outcome,
                                                          utils::ContextPtr ctx);
  ~DistributedFrontier() override;  // Stop()

  void Start(Jobs jobs) override;
  // A loop's page: counted in Redis when the page's reports are handed on; the number given is
  // this process's own.
  int32_t Begin() override { return ++begun_; }
  int32_t Finish() override { return ++finished_; }
  int32_t Begun() const override { return begun_.load(); }
  int32_t Finished() const override { return finished_.load(); }
  void Push(model::SpiderTaskPtr task, std::function<void()> after) override;
  void PushLoop(model::PagingLoop loop) override;
  Error Drain() override;
  void Stop() override;
  const std::shared_ptr<SubTaskDeqResult>& Offered() const override { return offered_; }

  // Hands on what the calling loop's pages produced so far (a long loop does not hold its
  // children until its end).
  static void CommitLoopPage();

 private:
  explicit DistributedFrontier(std::shared_ptr<RedisRun> run);

  // A worker: takes, runs and acknowledges executions until stopped.
  void work();
  // Runs an execution taken from the stream, or (`drop`, the run was stopped) reports it dropped;
  // either way acknowledges it with what it handed on.
  void runEntry(const Taken& taken, bool drop);
  // Whether it is time for an idle worker to look for executions to take over.
  bool reclaimDue();
  // Renews the lease of the executions in hand until stopped.
  void keepLeases();
  // Commits `handOff` (acknowledging `ackId`), trying again while Redis is away, for as long as
  // the lease lasts and the worker runs.
  void commit(const HandOff& handOff, const std::string& ackId);
  // The coordinator's heartbeat, until the run ends or the frontier stops.
  void beat();
  void markEnded();
  // Applies one report or rows entry of the coordinator's streams.
  void apply(const StreamEntry& entry);
  // Fails the run: Redis was lost.
  void failRun(const Error& err);

  std::shared_ptr<RedisRun> run_;
  Jobs jobs_;
  std::atomic<int32_t> begun_{0};
  std::atomic<int32_t> finished_{0};
  std::shared_ptr<SubTaskDeqResult> offered_;

  // The member's workers and the executions they hold.
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> inHand_;
  std::atomic<int64_t> lastReclaim_{0};  // steady clock, nanoseconds
  std::vector<std::thread> threads_;

  // The coordinator's (its one thread beats the heartbeat).
  Outcome* outcome_ = nullptr;
  utils::ContextPtr ctx_;
  std::atomic<bool> ended_{false};  // the run was taken off the list
};

// The outcome of a member: reports and attachment rows go to the coordinator with the step's
// hand-off; MySQL rows are stored here first, and their store results go the same way.
class RemoteOutcome : public Outcome {
 public:
  RemoteOutcome(std::shared_ptr<RedisRun> run, chrome_action::component::data_store::MysqlSource mysql,
                FindDefinition findDefinition);

  void Begun(const model::SpiderTask& task, int32_t n, const std::string& bizId,
             const std::string& currentBizId) override;
  void Finished(const model::SpiderTask& task, int32_t f, double progress,
                utils::clock::Duration elapsed, const std::string& bizId,
                const std::string& currentBizId) override;
  void Failed(const model::SpiderTask& task, const std::string& errBizId, const std::string& bizId,
              const std::string& currentBizId, const Error& err) override;
  void TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                 const Error& err) override;
  void Noticed(int32_t depth, int64_t taskId, const std::string& bizId,
               const std::string& text) override;
  void Retried(int32_t depth, int64_t taskId, const std::string& bizId, int retry, int retries,
               const Error& err) override;
  void Extracted(int64_t taskId, const std::string& bizId, int32_t depth,
                 MutilRowResult& parts) override;
  void Stored(chrome_action::model::result::DataStoreResultPtr result) override;
  void Dropped(const model::SpiderTask& task, int32_t n) override;
  // The coordinator reports the run's state.
  void Steered(RunState) override {}
  void Rows(DataStoreParamPtr rows) override;
  // Kept rows stay with runs of one process.
  void KeepExtractedRows() override {}
  std::unique_ptr<dal::excel::Service> TakeExtractedRows() override { return nullptr; }
  void Complete(const utils::ContextPtr&) override {}
  const std::string& AttachFullName() const override { return none_; }
  void Recycle() override;

 private:
  // Adds a step to the calling step's hand-off, or commits it alone outside any step.
  void add(HandOff::Kind kind, const Value& message);

  std::shared_ptr<RedisRun> run_;
  FindDefinition findDefinition_;
  std::mutex storeMu_;  // the MySQL store and the record of unique values
  std::map<std::string, std::set<std::string>> uniqValues_;
  chrome_action::component::data_store::Dependencies stores_;
  std::string none_;
};

}  // namespace trawlmate::spider_engine::task::run

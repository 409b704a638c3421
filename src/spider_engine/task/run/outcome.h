// The outcome of a run: what its executions report (begun, finished, failed, retried, what the
// extraction missed) and the rows they hand over, grouped and stored through each definition's
// store, ending in the run's attachment. `LocalOutcome` reports to the engine's result service
// and stores from this process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dal/excel/service.h"
#include "dal/specific_table/service.h"
#include "spider_engine/chrome_action/component/data_store/dependencies.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/service.h"
#include "spider_engine/task/model/po/task_pool_status_stats.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/run/steering.h"
#include "spider_engine/task_result/service.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/pool/worker_pool.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::run {

using chrome_action::model::param::DataStoreParam;
using chrome_action::model::param::DataStoreParamPtr;
using chrome_action::model::param::GroupStoreParam;
using chrome_action::model::result::MutilRowResult;

// Entries of a group after which the group is stored.
inline constexpr int kDefaultMergeRows = 30;

class Outcome {
 public:
  virtual ~Outcome() = default;

  // An execution of `task` begun as the run's n-th; `bizId` is the task's, `currentBizId` the
  // page it is on.
  virtual void Begun(const model::SpiderTask& task, int32_t n, const std::string& bizId,
                     const std::string& currentBizId) = 0;
  // An execution finished as the f-th, at `progress` percent of those begun, after `elapsed`.
  virtual void Finished(const model::SpiderTask& task, int32_t f, double progress,
                        utils::clock::Duration elapsed, const std::string& bizId,
                        const std::string& currentBizId) = 0;
  // An execution failed: a task error (under `errBizId`) and an error task.
  virtual void Failed(const model::SpiderTask& task, const std::string& errBizId,
                      const std::string& bizId, const std::string& currentBizId,
                      const Error& err) = 0;
  // A task error that belongs to no execution (a child that cannot be made).
  virtual void TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                         const Error& err) = 0;
  // An attempt of a step that will be tried again.
  virtual void Retried(int32_t depth, int64_t taskId, const std::string& bizId, int retry,
                       int retries, const Error& err) = 0;
  // A record of the run's feed that is no failure (a back-off, a page robots.txt forbids).
  virtual void Noticed(int32_t depth, int64_t taskId, const std::string& bizId,
                       const std::string& text) = 0;
  // What one extraction missed: absent fields, failed value checks, failed optimizers (taken).
  virtual void Extracted(int64_t taskId, const std::string& bizId, int32_t depth,
                         MutilRowResult& parts) = 0;

  // An execution (the run's n-th; 0 when counted elsewhere) dropped unrun: the run was stopped.
  virtual void Dropped(const model::SpiderTask& task, int32_t n) = 0;
  // The run's state changed (stop, pause, resume).
  virtual void Steered(RunState state) = 0;

  // What a store of rows elsewhere (a worker of a distributed run) stored.
  virtual void Stored(chrome_action::model::result::DataStoreResultPtr result) = 0;
  // The rows of one execution; null does nothing.
  virtual void Rows(DataStoreParamPtr rows) = 0;
  // Keeps a workbook of every row handed to the stores (see task::Service::KeepExtractedRows).
  virtual void KeepExtractedRows() = 0;
  // The kept rows, once Complete has returned; null unless kept. Spends them.
  virtual std::unique_ptr<dal::excel::Service> TakeExtractedRows() = 0;

  // Once every execution has ended: stores what is left, writes the attachment (its waits end
  // with `ctx`) and waits until every report has been handled.
  virtual void Complete(const utils::ContextPtr& ctx) = 0;
  // The attachment Complete wrote (empty: none).
  virtual const std::string& AttachFullName() const = 0;
  // Drops what the run holds. Safe to call twice.
  virtual void Recycle() = 0;
};

// Whether a definition stores its rows in MySQL (rather than in the run's attachment).
bool IsMysqlStore(const chrome_action::TaskConf& conf);

// Finds the action service of a definition by task id.
using FindDefinition = std::function<Result<chrome_action::ServicePtr>(int64_t taskId)>;

// The outcome reported to `results` and stored from this process: MySQL rows through `mysql`,
// workbooks and books written under `attachFileName` when the run completes.
class LocalOutcome : public Outcome {
 public:
  struct Options {
    std::string tag;  // the run tag
    std::string title;
    std::string describe;
    std::string attachFileName;
    int mergeRows = kDefaultMergeRows;
  };
  // Registers the run with `results`.
  LocalOutcome(Options options, std::shared_ptr<task_result::Service> results,
               chrome_action::component::data_store::MysqlSource mysql,
               FindDefinition findDefinition);
  ~LocalOutcome() override;  // Recycle()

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
  void Dropped(const model::SpiderTask& task, int32_t n) override;
  void Steered(RunState state) override { status_.RunStateChange(options_.tag, state); }
  void Stored(chrome_action::model::result::DataStoreResultPtr result) override;
  void Rows(DataStoreParamPtr rows) override;
  void KeepExtractedRows() override;
  std::unique_ptr<dal::excel::Service> TakeExtractedRows() override {
    return std::move(extractedRows_);
  }
  void Complete(const utils::ContextPtr& ctx) override;
  const std::string& AttachFullName() const override { return attachFullName_; }
  void Recycle() override;

  // The run's status reporter.
  model::po::TaskPoolStatusStats& Status() { return status_; }

 private:
  // Stores every entry of the group through its definition's store, then empties the group.
  // Call with storeMu_ held.
  void storeGroup(GroupStoreParam& group);
  // Counts the rows of `param` that cannot be stored as failed, with the reason, on the run's
  // store results and task errors.
  void reportRowsWithoutUniq(const DataStoreParam& param);

  const Options options_;
  std::shared_ptr<task_result::Service> results_;
  FindDefinition findDefinition_;
  model::po::TaskPoolStatusStats status_;
  std::string attachFullName_;
  utils::WaitCounter storeJobs_;
  std::mutex storeMu_;  // the group, the record of unique values, the stores, the kept rows
  GroupStoreParam group_;
  std::map<std::string, std::set<std::string>> uniqValues_;
  chrome_action::component::data_store::Dependencies stores_;
  std::unique_ptr<dal::excel::Service> extractedRows_;
  std::once_flag recycled_;
  utils::WorkerPool storePool_;  // last: stopped before the members its jobs use
};

}  // namespace trawlmate::spider_engine::task::run

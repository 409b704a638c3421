// The task service of one run over a task pool, and the factories behind those of service.h,
// here on a given result service so that a caller (a test) can use an instance of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/metrics.h"
#include "spider_engine/task/model/task_pool.h"
#include "spider_engine/task/service.h"
#include "spider_engine/task_result/service.h"

namespace trawlmate::spider_engine::task::impl {

using client::metrics::RunKind;

// Group size of every run made by a task service.
inline constexpr int kMergeRows = 30;

// The names of one run, from the task and the start second `n` (Unix seconds).
struct RunNames {
  std::string TagPrefix;       // what a second run of the same kind shares with this one
  std::string Tag;             // the prefix and n
  std::string Title;           // shown on the dashboard
  std::string AttachFileName;  // the attachment's default name
};
RunNames TaskRunNames(int64_t taskId, const std::string& bizId, int64_t n);
RunNames PageRunNames(int64_t taskId, int32_t firstPage, int32_t pages, int64_t n);
RunNames NoLimitPageRunNames(int64_t taskId, const std::string& bizId, int64_t n);

class ServiceImpl : public Service {
 public:
  ServiceImpl(RunKind kind, std::string tagPrefix, std::string tag,
              std::unique_ptr<model::TaskPool> pool,
              std::shared_ptr<task_result::Service> resultService);
  // A service dropped without GetResult, or whose GetResult ended in an exception, still ends its
  // run (browsers ended, run marked finished), so the run's prefix does not stay taken for the
  // life of the process.
  ~ServiceImpl() override;

  std::pair<SpiderResp, std::vector<utils::errors::SpiderError>> GetResult() override;
  void SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId, int32_t pageWaitTime,
                             int32_t timeoutMinutes) override;
  void SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages,
                      int32_t pageWaitTime) override;
  void SubmitTask(int64_t taskId, const std::string& bizId) override;
  void KeepExtractedRows() override;

  std::string TagPrefix;
  std::string Tag;                        // also the pool's tag
  std::unique_ptr<model::TaskPool> Pool;  // null once GetResult has run

 private:
  // Ends the run's browsers and marks it finished; once.
  void finish();

  RunKind kind_;  // what the run is counted as
  std::shared_ptr<task_result::Service> resultService_;
};

// The factories of service.h, giving the run's own type.
Result<std::unique_ptr<ServiceImpl>> NewTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, const std::string& bizId, int workers);
Result<std::unique_ptr<ServiceImpl>> NewPageTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, int32_t firstPage, int32_t pages, int workers,
    const std::string& attachFileName = "");
Result<std::unique_ptr<ServiceImpl>> NewNoLimitPageTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, const std::string& bizId, int workers, const std::string& attachFileName = "");

}  // namespace trawlmate::spider_engine::task::impl

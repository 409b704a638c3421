// The task service: the handle through which the API starts and finishes one run. A factory
// checks the definition, names the run (tag prefix, run tag, title, attachment name), admits it
// with the result service (refusing a second run of the same prefix while one is current) and
// only then makes the run's task pool, so a refused run never starts a browser. The caller
// submits the run's roots once and calls GetResult, which blocks until the run is complete,
// takes the run's store result and task errors, marks the run finished and ends its browsers.
// A service serves exactly one run; it is not used after GetResult.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dal/excel/service.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "spider_engine/task/engine.h"
#include "utils/context/context.h"
#include "utils/errors/spider_error.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task {

// The outcome of a run.
struct SpiderResp {
  // Per-table counts accumulated from the run's store results; null when the run stored nothing.
  chrome_action::model::result::DataStoreResultPtr DataStoreResult;
  // The rows the run handed to its stores, one sheet per table; null unless KeepExtractedRows
  // was called.
  std::unique_ptr<dal::excel::Service> ExtractedRows;
};

class Service {
 public:
  virtual ~Service() = default;

  // Waits for the whole run, then gives its store result and its task errors (in arrival
  // order). Errors of single tasks never fail the run; they come back in the list.
  virtual std::pair<SpiderResp, std::vector<utils::errors::SpiderError>> GetResult() = 0;
  // An open-ended page run from `bizId` until there is no next page, within `timeoutMinutes`.
  virtual void SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId, int32_t pageWaitTime,
                                     int32_t timeoutMinutes) = 0;
  // Pages `firstPage` .. `firstPage + pages - 1`, `pageWaitTime` seconds apart. Pages appended to
  // the URL are queued as the run makes room for them, so the call may take as long as the pages
  // and their pauses (call it where a wait is acceptable: a synchronous request, a background job).
  virtual void SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages,
                              int32_t pageWaitTime) = 0;
  // One root task for `bizId`.
  virtual void SubmitTask(int64_t taskId, const std::string& bizId) = 0;
  // Keeps every row the run hands to its stores for GetResult (SpiderResp::ExtractedRows), as a
  // workbook writer with the sheets a workbook store writes. Call before submitting.
  virtual void KeepExtractedRows() = 0;
};
using ServicePtr = std::unique_ptr<Service>;

// The factories: runs of `engine`. Each fails with
// "chromeActionService not exist, taskId:[%d]" for an unknown definition, or with the result
// service's refusal; on failure no run exists and nothing is to be released. The run's browsers
// and pauses end with `ctx`. An empty `attachFileName` means none was given: the run's default
// name is used.

// A normal run of one biz id; its attachment always has the default name. An empty biz id for a
// definition whose address holds "$biz_id" is refused (kMalformed).
Result<ServicePtr> GetTaskService(const Engine& engine, const utils::ContextPtr& ctx, int64_t taskId,
                                  const std::string& bizId, int workers);
// A page run over a range of pages.
Result<ServicePtr> GetPageTaskService(const Engine& engine, const utils::ContextPtr& ctx, int64_t taskId,
                                      int32_t firstPage, int32_t pages, int workers,
                                      const std::string& attachFileName = "");
// An open-ended page run from a biz id.
Result<ServicePtr> GetNoLimitPageTaskService(const Engine& engine,
                                             const utils::ContextPtr& ctx, int64_t taskId,
                                             const std::string& bizId, int workers,
                                             const std::string& attachFileName = "");

// Stops, pauses or resumes the run `tag` in progress (a stop gives the executions in flight
// `grace`); its state afterwards, or none when no such run is in progress here. A run shared
// with other processes is steered in every one of them (they learn of it within a second).
Result<std::optional<run::RunState>> SteerRun(const Engine& engine, const std::string& tag,
                                              run::Steer steer,
                                              utils::clock::Duration grace = run::kDefaultStopGrace);
// Stops every run in progress here, giving what is in flight `grace` (the service is stopping).
void StopAllRuns(const Engine& engine, utils::clock::Duration grace);

}  // namespace trawlmate::spider_engine::task

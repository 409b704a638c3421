/*
 * Makes runs and carries each from admission to its result. The three factories differ in their
 * names and root id and share NewService, which looks up the definition, admits the tag, lists the
 * run in the cluster if there is one, and builds the pool. The caller then submits tasks and calls
 * GetResult, which waits, reads the outcome and finishes the run. The tag links a run to its
 * record in the result service, and a non-null Pool marks a run that is not finished yet.
 */
#include "spider_engine/task/impl/service_impl.h"

#include <fmt/format.h>

#include <chrono>

#include "client/metrics.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task/cluster/cluster.h"
#include "utils/clock/clock.h"
#include "utils/convert/convert.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::task::impl {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::clock::Now().time_since_epoch())
      .count();
}

using utils::OnExit;

// The common steps of the factories: the definition must exist; the run is admitted before its
// pool (and so any browser) exists.
template <typename Names>
Result<std::unique_ptr<ServiceImpl>> NewService(const Engine& engine, const utils::ContextPtr& ctx,
                                                RunKind kind, int64_t taskId,
                                                const std::string& rootBizId, int workers,
                                                Names names, const std::string& attachFileName) {
  // An unknown task id returns here, before anything is admitted or counted, so there is nothing
  // to undo.
  auto action = engine.Definitions->Service(taskId);
  if (!action.ok()) return action.err;
  const auto& results = engine.Results;
  // The time is read once, so the tag and the generated file name carry the same number.
  RunNames run = names(NowSeconds());
  // A caller's file name replaces the generated one only; the tag that identifies the run is
  // unaffected.
  if (!attachFileName.empty()) run.AttachFileName = attachFileName;
  if (Error err = results->SetTagStart(run.TagPrefix, run.Tag)) {
    client::metrics::Global().Runs(kind).refused.Increment();
    return err;
  }
  // Admitted: a run that cannot be made (an exception on the way) is finished again, so the
  // same start is not refused for the life of the process.
  bool made = false;
  // This also covers the plain error return when the cluster cannot list the run. It reads run.Tag
  // on the way out, so `run` must not be moved from.
  OnExit unmade{[&] {
    if (!made) results->SetTagFinish(run.Tag);
  }};
  // The values are matched by position, and several are strings, so a changed field order in
  // Options could mix them up without a compile error.
  model::TaskPool::Options options{run.Tag,      workers, run.Title, run.AttachFileName,
                                   action.value->GetTaskDescribe(), kMergeRows};
  options.rootTaskId = taskId;
  options.rootBizId = rootBizId;
  // The run is listed before its pool exists because the pool needs the shared handle in its
  // options. By then this process has also joined the run as a worker.
  if (engine.Cluster) {
    auto shared = engine.Cluster->NewRun(run.Tag, workers, run.Title);
    if (shared.err) return shared.err;
    options.distributed = std::move(shared.value);
  }
  auto pool = model::TaskPool::NewTaskPool(engine, ctx, std::move(options));
  auto service = std::make_unique<ServiceImpl>(kind, run.TagPrefix, run.Tag, std::move(pool),
                                               results);
  // Set only once the service exists, since from then on its finish() reports the end of the tag.
  // Setting it earlier would leave the tag admitted if building the pool or service threw.
  made = true;
  client::metrics::Global().Runs(kind).started.Increment();
  return service;
}

}  // namespace

// Task 7 with biz id "ab" at n = 100 gives the prefix "t_id_7_ab" and the tag "t_id_7_ab_100". The
// prefix is the same for every start of this target; n tells the starts apart. Only the file name
// passes the biz id through ConvertFileName.
RunNames TaskRunNames(int64_t taskId, const std::string& bizId, int64_t n) {
  std::string prefix = fmt::format("t_id_{}_{}", taskId, bizId);
  return {prefix, fmt::format("{}_{}", prefix, n),
          fmt::format("TaskId {} > BizId {}", taskId, bizId),
          fmt::format("TaskId:{}_BizId:{}_{}", taskId, utils::convert::ConvertFileName(bizId), n)};
}

// The page range is part of the prefix: task 7, first page 1, 5 pages and n = 100 give
// "pt_id_7_1_5" and the tag "pt_id_7_1_5_100", so another range of the same task has another
// prefix.
RunNames PageRunNames(int64_t taskId, int32_t firstPage, int32_t pages, int64_t n) {
  std::string prefix = fmt::format("pt_id_{}_{}_{}", taskId, firstPage, pages);
  return {prefix, fmt::format("{}_{}", prefix, n),
          fmt::format("TaskId {} > 首页 {} > 共访问页 {}", taskId, firstPage, pages),
          fmt::format("TaskId:{}_firstPage:{}_total:{}_{}", taskId, firstPage, pages, n)};
}

// Task 7 with biz id "ab" at n = 100 gives the tag "nlpt_id_7_bizId_ab_100". The file name leaves
// the biz id out and is "TaskId:7_100".
RunNames NoLimitPageRunNames(int64_t taskId, const std::string& bizId, int64_t n) {
  std::string prefix = fmt::format("nlpt_id_{}_bizId_{}", taskId, bizId);
  return {prefix, fmt::format("{}_{}", prefix, n), fmt::format("TaskId {} > {}", taskId, bizId),
          fmt::format("TaskId:{}_{}", taskId, n)};
}

ServiceImpl::ServiceImpl(RunKind kind, std::string tagPrefix, std::string tag,
                         std::unique_ptr<model::TaskPool> pool,
                         std::shared_ptr<task_result::Service> resultService)
    : TagPrefix(std::move(tagPrefix)),
      Tag(std::move(tag)),
      Pool(std::move(pool)),
      kind_(kind),
      resultService_(std::move(resultService)) {}

// A service dropped without GetResult still ends its pool and releases its tag.
ServiceImpl::~ServiceImpl() { finish(); }

// Resetting Pool makes a second call do nothing, so GetResult followed by the destructor reports
// and counts the finish once. The pool is recycled before the tag is finished, so the run's record
// is not dropped while its workers are still being ended.
void ServiceImpl::finish() {
  if (!Pool) return;
  Pool->Recycle();
  Pool.reset();
  resultService_->SetTagFinish(Tag);
  client::metrics::Global().Runs(kind_).finished.Increment();
}

// Works once: the first call gives up the pool, and later calls return an empty response and no
// errors.
std::pair<SpiderResp, std::vector<utils::errors::SpiderError>> ServiceImpl::GetResult() {
  if (!Pool) return {};
  // However the wait ends (an exception included), the run's browsers end and it is finished.
  OnExit finished{[this] { finish(); }};
  Pool->Wait();
  // Read before the finish: finishing drops the run's current record, which holds the store
  // result.
  SpiderResp resp{resultService_->GetDataStoreResult(Tag), Pool->TakeExtractedRows()};
  // Looked up by tag like the store result, so it too is read before the guard finishes the run.
  auto errs = resultService_->GetTaskErr(Tag);
  return {std::move(resp), std::move(errs)};
}

// This and the other submits use Pool without a check, so they must come before GetResult, which
// leaves it null.
void ServiceImpl::SubmitNoLimitPageTask(int64_t taskId, const std::string& bizId,
                                        int32_t pageWaitTime, int32_t timeoutMinutes) {
  Pool->SubmitNoLimitPageTask(taskId, bizId, pageWaitTime, timeoutMinutes);
}

void ServiceImpl::SubmitPageTask(int64_t taskId, int32_t firstPage, int32_t pages,
                                 int32_t pageWaitTime) {
  Pool->SubmitPageTask(taskId, firstPage, pages, pageWaitTime);
}

void ServiceImpl::SubmitTask(int64_t taskId, const std::string& bizId) {
  Pool->SubmitNormalTask(taskId, bizId);
}

// Has to be called before GetResult, which takes the rows and then drops the pool.
void ServiceImpl::KeepExtractedRows() { Pool->KeepExtractedRows(); }

Result<std::unique_ptr<ServiceImpl>> NewTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, const std::string& bizId, int workers) {
  // An address that needs a biz id cannot be opened without one: refused, not retried for hours.
  if (bizId.empty()) {
    auto action = engine.Definitions->Service(taskId);
    // An unknown task id is passed over here, and NewService reports it with the registry's own
    // error.
    if (action.ok()) {
      const std::string& url = action.value->GetTaskConf().Url;
      // Only an address that contains the placeholder is refused; a definition with a fixed
      // address may run with an empty biz id.
      if (url.find(chrome_action::model::conf::kBizIdPlaceholder) != std::string::npos) {
        return Error::Of(ErrorKind::kMalformed,
                         fmt::format("[GetTaskService] biz_id is empty, but the address of "
                                     "task_id:[{}] needs one: [{}]",
                                     taskId, url));
      }
    }
  }
  // The lambda can capture by reference because NewService calls it before returning. The empty
  // last argument keeps the generated file name.
  return NewService(
      engine, ctx, RunKind::kTask, taskId, bizId, workers,
      [&](int64_t n) { return TaskRunNames(taskId, bizId, n); }, "");
}

Result<std::unique_ptr<ServiceImpl>> NewPageTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, int32_t firstPage, int32_t pages, int workers,
    const std::string& attachFileName) {
  // A page run has no biz id, so its first page serves as the root id: page 3 becomes "3".
  return NewService(
      engine, ctx, RunKind::kPageTask, taskId, std::to_string(firstPage), workers,
      [&](int64_t n) { return PageRunNames(taskId, firstPage, pages, n); }, attachFileName);
}

Result<std::unique_ptr<ServiceImpl>> NewNoLimitPageTaskService(
    const Engine& engine, const utils::ContextPtr& ctx,
    int64_t taskId, const std::string& bizId, int workers, const std::string& attachFileName) {
  return NewService(
      engine, ctx, RunKind::kNoLimitPageTask, taskId, bizId, workers,
      [&](int64_t n) { return NoLimitPageRunNames(taskId, bizId, n); }, attachFileName);
}

}  // namespace trawlmate::spider_engine::task::impl

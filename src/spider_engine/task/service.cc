/*
 * Makes the service of a run and steers runs already in progress. The factories hand their
 * arguments to the implementation and pass its refusal through unchanged. Steering finds the runs
 * by tag in the engine's list, records the request in the cluster if a run is shared, and then
 * applies the recorded outcome to the local controls.
 */
#include "spider_engine/task/service.h"

#include "client/log.h"
#include "spider_engine/task/cluster/cluster.h"
#include "spider_engine/task/impl/service_impl.h"

namespace trawlmate::spider_engine::task {

namespace {
// Turns the concrete result into one of the interface: the error is copied on, or ownership of the
// service moves to the caller.
Result<ServicePtr> Up(Result<std::unique_ptr<impl::ServiceImpl>> r) {
  if (!r.ok()) return r.err;
  return ServicePtr(std::move(r.value));
}
}  // namespace

Result<ServicePtr> GetTaskService(const Engine& engine, const utils::ContextPtr& ctx, int64_t taskId,
                                  const std::string& bizId, int workers) {
  return Up(impl::NewTaskService(engine, ctx, taskId, bizId, workers));
}

Result<ServicePtr> GetPageTaskService(const Engine& engine, const utils::ContextPtr& ctx, int64_t taskId,
                                      int32_t firstPage, int32_t pages, int workers,
                                      const std::string& attachFileName) {
  return Up(impl::NewPageTaskService(engine, ctx, taskId, firstPage, pages,
                                     workers, attachFileName));
}

Result<ServicePtr> GetNoLimitPageTaskService(const Engine& engine,
                                             const utils::ContextPtr& ctx, int64_t taskId,
                                             const std::string& bizId, int workers,
                                             const std::string& attachFileName) {
  return Up(impl::NewNoLimitPageTaskService(engine, ctx, taskId, bizId, workers,
                                            attachFileName));
}

Result<std::optional<run::RunState>> SteerRun(const Engine& engine, const std::string& tag,
                                              run::Steer steer, utils::clock::Duration grace) {
  // An empty optional is a successful answer meaning that nothing with this tag can be steered
  // here; it is not an error.
  if (!engine.Controls) return std::optional<run::RunState>();
  std::vector<run::RunControls::Entry> entries = engine.Controls->Find(tag);
  if (entries.empty()) return std::optional<run::RunState>();
  // A shared run is steered through Redis first, so that every process follows the same word
  // (a stop asked elsewhere before this request stays a stop).
  for (const auto& e : entries) {
    if (e.sharedId.empty() || !engine.Cluster) continue;
    auto recorded = engine.Cluster->Steer(e.sharedId, steer, grace);
    // A failure to record returns before any local control is touched, so this process does not
    // stop or pause on its own while the others go on.
    if (recorded.err) return recorded.err;
    // The recorded word replaces the requested one: if a pause is asked after a recorded stop, the
    // loop below applies the stop with its recorded grace.
    steer = recorded.value.first;
    grace = recorded.value.second;
    break;
  }
  std::optional<run::RunState> state;
  // Every entry of the tag gets the request, and the state returned is that of the last one.
  for (const auto& e : entries) state = e.control->Apply(steer, grace);
  return state;
}

void StopAllRuns(const Engine& engine, utils::clock::Duration grace) {
  if (!engine.Controls) return;
  for (const auto& e : engine.Controls->All()) {
    // Only this process's own runs: those of other processes go on there.
    if (e.coordinator) e.control->Apply(run::Steer::kStop, grace);
  }
}

}  // namespace trawlmate::spider_engine::task

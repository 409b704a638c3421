#include "spider_engine/task/service.h"

#include "spider_engine/task/impl/service_impl.h"

namespace trawlmate::spider_engine::task {

namespace {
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

}  // namespace trawlmate::spider_engine::task

#include "spider_engine/task/service.h"

#include "spider_engine/task/impl/service_impl.h"
#include "spider_engine/task_result/service.h"

namespace trawlmate::spider_engine::task {

namespace {
Result<ServicePtr> Up(Result<std::unique_ptr<impl::ServiceImpl>> r) {
  if (!r.ok()) return r.err;
  return ServicePtr(std::move(r.value));
}
}  // namespace

Result<ServicePtr> GetTaskService(const utils::ContextPtr& ctx, int64_t taskId,
                                  const std::string& bizId, int workers) {
  return Up(impl::NewTaskService(task_result::GetService(), ctx, taskId, bizId, workers));
}

Result<ServicePtr> GetPageTaskService(const utils::ContextPtr& ctx, int64_t taskId,
                                      int32_t firstPage, int32_t pages, int workers,
                                      const std::string& attachFileName) {
  return Up(impl::NewPageTaskService(task_result::GetService(), ctx, taskId, firstPage, pages,
                                     workers, attachFileName));
}

Result<ServicePtr> GetNoLimitPageTaskService(const utils::ContextPtr& ctx, int64_t taskId,
                                             const std::string& bizId, int workers,
                                             const std::string& attachFileName) {
  return Up(impl::NewNoLimitPageTaskService(task_result::GetService(), ctx, taskId, bizId, workers,
                                            attachFileName));
}

}  // namespace trawlmate::spider_engine::task

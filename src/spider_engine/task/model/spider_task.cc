#include "spider_engine/task/model/spider_task.h"

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task/model/channel_delta/channel_delta.h"
#include "spider_engine/task/model/generate_sub_task_conf.h"
#include "spider_engine/task/model/task_pool.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::task::model {

using chrome_action::ChromeRunResult;
using chrome_action::GetChromeActionService;
using chrome_action::model::param::GetActionParamPtr;
using chrome_action::model::param::NewGetActionParam;

void SpiderTask::Reset() {
  TaskId = 0;
  BizId.clear();
  Depth = 0;
  OriginUrl.clear();
  PageType = channel_delta::kNormalPage;
  IndexArr.clear();
  ParentCookies.reset();
  ParentExactFieldResult.reset();
  ParentExactListToRowResult.reset();
}

SpiderTaskPtr NewSpiderTask(int64_t taskId, std::string bizId, int32_t depth, int index,
                            const std::vector<int>& parentIndexArr) {
  auto task = utils::pool::Take<SpiderTask>();
  task->TaskId = taskId;
  task->BizId = std::move(bizId);
  task->Depth = depth;
  task->IndexArr.reserve(parentIndexArr.size() + 1);
  task->IndexArr = parentIndexArr;
  task->IndexArr.push_back(index);
  if (const auto* conf = chrome_action::GetTaskConf(taskId)) {
    task->OriginUrl = conf->Url;
    if (conf->TaskType == chrome_action::model::conf::NormalTask) {
      task->PageType = channel_delta::kNormalPage;
    } else if (conf->IsDynamic()) {
      task->PageType = channel_delta::kDynamicPage;
    } else {
      task->PageType = channel_delta::kStaticPage;
    }
  }
  return task;
}

std::string Recover(const SpiderTask& task) {
  utils::CaughtAbort abort = utils::CurrentAbort();
  client::Default().Error(
      fmt::format("[SpiderTask.Recover] error:[{}] stack:{}", abort.what, abort.stack),
      {{"TaskId", task.TaskId}, {"biz_id", task.BizId}, {"Depth", task.Depth}});
  return abort.what;
}

GetActionParamPtr SpiderTask::newParam(const chrome_action::Service& service,
                                       TaskPool& pool) const {
  GetActionParamPtr param = NewGetActionParam(
      service.GetContextMap(BizId, Depth), ParentCookies ? *ParentCookies : CookieList{},
      ParentExactFieldResult, ParentExactListToRowResult, pool.SubTaskDeqResult());
  // Each retry shows on the run's error feed as it happens.
  param->OnRetry = [&pool, taskId = TaskId, bizId = BizId, depth = Depth](int retry, int retries,
                                                                          const Error& err) {
    pool.TaskPoolStatusStats().AppendTaskRetry(pool.poolTag(), depth, taskId, bizId, retry,
                                               retries, err);
  };
  return param;
}

Error SpiderTask::handleResult(const chrome_action::Service& service, TaskPool& pool,
                               const ChromeRunResult& r) {
  static const chrome_action::model::result::TableUniqFieldMap kNoStore;
  const auto& uniq = service.GetTableUniqField();
  const auto& tableUniqField = uniq ? *uniq : kNoStore;
  chrome_action::model::result::MutilRowResult parts;
  if (r.ExactResult != nullptr) parts = r.ExactResult->GetMutilRow(tableUniqField);

  const std::string& tag = pool.poolTag();
  auto& stats = pool.TaskPoolStatusStats();
  if (!parts.fieldNotExistMap.empty()) {
    stats.ReceiveFieldNotExistMap(tag, TaskId, BizId, Depth, std::move(parts.fieldNotExistMap));
  }
  if (!parts.valueCheckMap.empty()) {
    stats.ReceiveValueCheckMap(tag, TaskId, BizId, Depth, std::move(parts.valueCheckMap));
  }
  if (!parts.optimizeErrMap.empty()) {
    stats.ReceiveOptimizeErrMap(tag, TaskId, BizId, Depth, std::move(parts.optimizeErrMap));
  }
  if (r.err) return r.err;

  if (!tableUniqField.empty()) {
    auto param = chrome_action::model::param::NewDataStoreParam(
        TaskId, BizId, Depth, std::move(parts.storeRowsResult), tableUniqField, IndexArr);
    param->RowsWithoutUniq = std::move(parts.rowsWithoutUniq);
    pool.receiveData(std::move(param));
  }
  if (!r.SubTaskResults.empty()) {
    SubmitGenerateSubTask(
        NewGenerateSubTaskConf(
            r.SubTaskResults, IndexArr,
            std::make_shared<const TableFieldMap>(std::move(parts.transferFieldMap)),
            std::make_shared<const TableRowsList>(std::move(parts.transferListRow)),
            std::make_shared<const CookieList>(r.Cookies), 0),
        pool);
  }
  return Error();
}

Error SpiderTask::execute(browser::BrowserTab& tab, TaskPool& pool) {
  auto service = GetChromeActionService(TaskId);
  if (service.err) return service.err;
  GetActionParamPtr param = newParam(*service.value, pool);
  ChromeRunResult r = service.value->ChromeRun(tab, *param);
  return handleResult(*service.value, pool, r);
}

Error SpiderTask::navigatePage(browser::BrowserTab& tab, TaskPool& pool) {
  auto service = GetChromeActionService(TaskId);
  if (service.err) return service.err;
  GetActionParamPtr param = newParam(*service.value, pool);
  return service.value->ChromeRunNavigate(tab, *param);
}

Result<bool> SpiderTask::checkAndTurnForDynamicPage(browser::BrowserTab& tab, TaskPool& pool) {
  auto service = GetChromeActionService(TaskId);
  if (service.err) return service.err;
  GetActionParamPtr param = newParam(*service.value, pool);
  return service.value->ChromeRunCheckAndTurnForDynamicPage(tab, *param);
}

Result<std::string> SpiderTask::getNextPageUrlForStaticPage(browser::BrowserTab& tab,
                                                            TaskPool& pool) {
  auto service = GetChromeActionService(TaskId);
  if (service.err) return service.err;
  GetActionParamPtr param = newParam(*service.value, pool);
  return service.value->ChromeRunGetNextUrlForStaticPage(tab, *param);
}

Error SpiderTask::executeActoinsForPage(browser::BrowserTab& tab, TaskPool& pool) {
  auto service = GetChromeActionService(TaskId);
  if (service.err) return service.err;
  GetActionParamPtr param = newParam(*service.value, pool);
  ChromeRunResult r = service.value->ChromeRunPageActions(tab, *param);
  return handleResult(*service.value, pool, r);
}

}  // namespace trawlmate::spider_engine::task::model

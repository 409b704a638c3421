/*
 * Runs one task in a browser tab and passes what it yields to the run. RunTask takes the tab,
 * calls execute and reports a failure, if any, and then the end. The engine steps share a pattern:
 * return the error of a missing action service, build a parameter record with newParam, and call
 * the service. execute and executeActoinsForPage then pass through handleResult, which reports
 * statistics first and hands on rows and sub-tasks only on success. The steps report no failure
 * themselves but return it to their caller.
 */
#include "spider_engine/task/model/spider_task.h"

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task/model/generate_sub_task_conf.h"
#include "spider_engine/task/model/task_run.h"
#include "utils/clock/waits.h"
#include "utils/pool/worker_pool.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::task::model {

using chrome_action::ChromeRunResult;
using chrome_action::model::param::GetActionParamPtr;
using chrome_action::model::param::NewGetActionParam;

void SpiderTask::Reset() {
  TaskId = 0;
  BizId.clear();
  Depth = 0;
  OriginUrl.clear();
  // The parent pointers below are only dropped, because siblings may still read the data. Clearing
  // Action keeps an idle record from holding on to the action service.
  PageType = channel_delta::kNormalPage;
  IndexArr.clear();
  ParentCookies.reset();
  ParentExactFieldResult.reset();
  ParentExactListToRowResult.reset();
  Action = {};
}

void RunTask(TaskRun& run, SpiderTask& task, int32_t n) {
  auto tab = run.TakeTab(task.TabLimit(utils::clock::waits::kTaskTabTimeout));
  // Declared after the tab, so it is destroyed first and still finds the tab valid. It runs on
  // every way out, and after Finish below has reported.
  utils::OnExit giveTab{[&run, &tab] { run.GiveTab(*tab); }};
  client::Default().Info(fmt::format("[TaskPool.Submit] 第{}个任务正在执行", n),
                         {{"taskId", task.TaskId}, {"bizId", task.BizId}, {"depth", task.Depth}});
  // Started once the tab is there, so waiting for a free tab does not count as the task's cost.
  const auto start = utils::clock::SteadyNow();
  Error err;
  try {
    err = task.execute(*tab, run);
  } catch (...) {
    // An aborted task counts as a failed one, so the run's progress still reaches 100 %.
    err = Error::Fmt("[SpiderTask.Recover] error:[{}]", Recover(task));
  }
  // Comes before Finish, which is called for failed tasks too. The three ids are the same here
  // because the task is its own page.
  if (err) run.Fail(task, task.BizId, task.BizId, task.BizId, err);
  run.Finish("[TaskPool.Submit] 第[{}]个任务执行完成，耗时:[{}]，已提交任务执行完成度:[{:.2f}%]", task,
             n, start, task.BizId, task.BizId);
}

std::string Recover(const SpiderTask& task) {
  utils::CaughtAbort abort = utils::CurrentAbort();
  client::Default().Error(
      fmt::format("[SpiderTask.Recover] error:[{}] stack:{}", abort.what, abort.stack),
      {{"TaskId", task.TaskId}, {"biz_id", task.BizId}, {"Depth", task.Depth}});
  return abort.what;
}

utils::clock::Duration SpiderTask::TabLimit(utils::clock::Duration engine) const {
  // Without a service the engine's limit stands, so RunTask can still take a tab and let execute
  // return the definition's error.
  return Action.value ? Action.value->GetTaskConf().TabLimit(engine) : engine;
}

GetActionParamPtr SpiderTask::newParam(TaskRun& run) const {
  // Dereferences Action.value, hence the check of Action.err in each step before this call. The
  // conditional yields a copy of the cookies, so the list shared with the siblings stays
  // untouched; no parent cookies means an empty list.
  GetActionParamPtr param = NewGetActionParam(
      Action.value->GetContextMap(BizId, Depth), ParentCookies ? *ParentCookies : CookieList{},
      ParentExactFieldResult, ParentExactListToRowResult, run.Offered());
  // Each retry shows on the run's error feed as it happens.
  param->OnRetry = [&run, this](int retry, int retries, const Error& err) {
    run.Retry(*this, retry, retries, err);
  };
  // These callbacks hold the run and this task by address, so the parameter record must not
  // outlive either.
  param->OnStep = [&run, this](const std::string& step) { run.Step(*this, step); };
  param->OnNotice = [&run, this](const std::string& text) { run.Notice(*this, text); };
  return param;
}

Error SpiderTask::handleResult(TaskRun& run, const ChromeRunResult& r) {
  // Static, because the reference below may bind to it when the definition names no unique fields.
  static const chrome_action::model::result::TableUniqFieldMap kNoStore;
  const auto& uniq = Action.value->GetTableUniqField();
  const auto& tableUniqField = uniq ? *uniq : kNoStore;
  chrome_action::model::result::MutilRowResult parts;
  if (r.ExactResult != nullptr) parts = r.ExactResult->GetMutilRow(tableUniqField);

  // Must come before the error check, so a failed run still reports what it extracted, and before
  // the moves below, which empty parts.
  run.Extracted(*this, parts);
  if (r.err) return r.err;

  // With no unique fields nothing is handed to the store, but sub-tasks are still submitted.
  if (!tableUniqField.empty()) {
    auto param = chrome_action::model::param::NewDataStoreParam(
        TaskId, BizId, Depth, std::move(parts.storeRowsResult), tableUniqField, IndexArr);
    param->RowsWithoutUniq = std::move(parts.rowsWithoutUniq);
    run.HandOverRows(std::move(param));
  }
  // The parent data is wrapped once in shared, read-only pointers, so the sub-tasks need no copies
  // of their own.
  if (!r.SubTaskResults.empty()) {
    SubmitGenerateSubTask(
        NewGenerateSubTaskConf(
            r.SubTaskResults, IndexArr,
            std::make_shared<const TableFieldMap>(std::move(parts.transferFieldMap)),
            std::make_shared<const TableRowsList>(std::move(parts.transferListRow)),
            std::make_shared<const CookieList>(r.Cookies), 0),
        run);
  }
  return Error();
}

Error SpiderTask::execute(browser::BrowserTab& tab, TaskRun& run) {
  if (Action.err) return Action.err;
  // The record stays with the result: the result's extraction points into it.
  GetActionParamPtr param = newParam(run);
  ChromeRunResult r = Action.value->ChromeRun(tab, *param);
  if (r.err.Is(ErrorKind::kDisallowed)) {
    // Skipped, not failed: shown on the feed, nothing extracted.
    run.Notice(*this, r.err.message());
    return Error();
  }
  return handleResult(run, r);
}

Error SpiderTask::navigatePage(browser::BrowserTab& tab, TaskRun& run) {
  if (Action.err) return Action.err;
  Error err = Action.value->ChromeRunNavigate(tab, *newParam(run));
  // A page robots.txt forbids ends the paging without failing it.
  if (err.Is(ErrorKind::kDisallowed)) run.Notice(*this, err.message());
  // Unlike execute, this also returns the disallowed error, so the caller can tell that there is
  // no page to work on.
  return err;
}

Result<bool> SpiderTask::checkAndTurnForDynamicPage(browser::BrowserTab& tab, TaskRun& run) {
  if (Action.err) return Action.err;
  // The target page reaches the service through the context map that newParam builds from BizId,
  // so BizId must be set to that page before the call.
  return Action.value->ChromeRunCheckAndTurnForDynamicPage(tab, *newParam(run));
}

Result<std::string> SpiderTask::getNextPageUrlForStaticPage(browser::BrowserTab& tab,
                                                            TaskRun& run) {
  if (Action.err) return Action.err;
  return Action.value->ChromeRunGetNextUrlForStaticPage(tab, *newParam(run));
}

Error SpiderTask::executeActoinsForPage(browser::BrowserTab& tab, TaskRun& run) {
  if (Action.err) return Action.err;
  // The temporary parameter record lives until the whole expression ends, thus through
  // handleResult, whose result points into it. Splitting this line requires a named record, as in
  // execute.
  return handleResult(run, Action.value->ChromeRunPageActions(tab, *newParam(run)));
}

}  // namespace trawlmate::spider_engine::task::model

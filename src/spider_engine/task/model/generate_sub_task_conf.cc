/*
 * Turns a batch of accepted children into work of the run and walks the pages of those that are
 * paged. SubmitGenerateSubTask looks up each child's definition and either submits one task or
 * queues a PagingLoop, which comes back through RunPagingLoop into ChildDynamicLoop or
 * ChildStaticLoop. A loop does not depend on the batch object: it has its own copies of the plain
 * values and shares the parent's read-only data and the index counter by pointer. The counter is
 * atomic because several loops and the submission may draw from it at once.
 */
#include "spider_engine/task/model/generate_sub_task_conf.h"

#include <fmt/format.h>

#include <unordered_set>

#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/task/model/page_task.h"
#include "spider_engine/task/model/task_run.h"
#include "utils/clock/waits.h"

namespace trawlmate::spider_engine::task::model {

namespace {

using chrome_action::model::result::SubTaskResult;

client::Fields TaskFields(const SubTaskResult& sub) {
  return {{"taskId", sub.TaskId}, {"bizId", sub.BizId}, {"depth", sub.Depth}};
}

// A page of a paged child: a task of the child's definition with the batch's next index and the
// parent's data.
SpiderTaskPtr NewChildPage(TaskRun& run, const PagingLoop& l, const std::string& bizId) {
  // The index gives the order of drawing within the batch, not the page number: if two siblings
  // took 1 and 2, this child's first page gets 3.
  auto task = run.NewTask(l.taskId, bizId, l.depth, l.index->fetch_add(1), l.parentIndexArr);
  task->ParentCookies = l.cookies;
  task->ParentExactFieldResult = l.fields;
  task->ParentExactListToRowResult = l.listToRow;
  return task;
}

// `bizId` is passed apart from the loop because the static loop moves on to other pages while
// `l.bizId` keeps the first one.
client::Fields LoopFields(const PagingLoop& l, const std::string& bizId) {
  return {{"taskId", l.taskId}, {"bizId", bizId}, {"depth", l.depth}};
}

}  // namespace

void ChildDynamicLoop(TaskRun& run, const PagingLoop& l) {
  // One tab for every page of the child: only its first page navigates (and the first after a
  // pause, in a new tab).
  std::unique_ptr<browser::BrowserTab> tab;
  // `p` is checked before its page begins, so page MaxPages still runs and the loop ends at
  // MaxPages + 1.
  for (int64_t p = 1;; ++p) {
    if (p > global_var::MaxPages) {
      client::Default().Info(fmt::format("[GenerateSubTaskConf.submitSubDynamicPageTask] "
                                         "paging ends: the child has reached its most pages ({})",
                                         global_var::MaxPages),
                             LoopFields(l, l.bizId));
      break;
    }
    if (!NextPageAdmitted(run, &tab, "submitSubDynamicPageTask", LoopFields(l, l.bizId))) break;
    // Read before the tab is taken: a pause of the run empties `tab`, and a new tab has to
    // navigate before it can turn to page `p`.
    const bool opens = !tab;
    if (opens) tab = run.TakeTab(utils::clock::waits::kSubDynamicPageTabTimeout);
    auto r = ExecuteSingleForDynamicPage(run, *tab, NewChildPage(run, l, l.bizId),
                                         std::to_string(p), opens);
    if (r.err) {
      client::Default().Error(fmt::format("[GenerateSubTaskConf.submitSubDynamicPageTask] "
                                          "executeSingleForDynamicPage error:[{}]",
                                          r.err.message()),
                              LoopFields(l, l.bizId));
      break;
    }
    // False without an error means the page does not exist, was disallowed or ended in an
    // exception. A page whose steps failed still gives true, so paging goes on past it.
    if (!r.value) break;
    if (!PauseBetweenPages(run, l.pageWaitTime, "submitSubDynamicPageTask",
                           LoopFields(l, l.bizId), &tab)) {
      break;
    }
  }
  // `tab` is empty here when the last wait gave it back during a pause of the run.
  if (tab) run.GiveTab(*tab);
}

void ChildStaticLoop(TaskRun& run, const PagingLoop& l) {
  std::string bizId = l.bizId;
  // The pages this child has visited: a next link back to one of them ends its paging.
  std::unordered_set<std::string> visited{bizId};
  for (int64_t p = 1;; ++p) {
    if (p > global_var::MaxPages) {
      client::Default().Info(fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] "
                                         "paging ends: the child has reached its most pages ({})",
                                         global_var::MaxPages),
                             LoopFields(l, bizId));
      break;
    }
    if (!NextPageAdmitted(run, nullptr, "submitSubStaticPageTask", LoopFields(l, bizId))) break;
    auto r = ExecuteSingleForStaticPage(run, NewChildPage(run, l, bizId), std::to_string(p),
                                        utils::clock::waits::kSubStaticPageTabTimeout);
    if (r.err) {
      client::Default().Error(
          fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] executeSingleForStaticPage "
                      "error:[{}]",
                      r.err.message()),
          LoopFields(l, bizId));
      break;
    }
    if (r.value.empty()) break;
    // insert reports false for a URL already in the set: with links from A to B and back to A, the
    // loop runs A and B, then ends.
    if (!visited.insert(r.value).second) {
      client::Default().Info(
          fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] paging ends: the next page "
                      "[{}] was already visited",
                      r.value),
          LoopFields(l, bizId));
      break;
    }
    if (!PauseBetweenPages(run, l.pageWaitTime, "submitSubStaticPageTask", LoopFields(l, bizId))) {
      break;
    }
    // Moved only after the pause, so a log line written during it names the page just done.
    bizId = std::move(r.value);
  }
}

void GenerateSubTaskConf::Reset() {
  SubTaskResults.clear();
  ParentIndexArr.clear();
  ParentExactFieldResult.reset();
  ParentExactListToRowResult.reset();
  ParentCookies.reset();
  PageWaitTime = 0;
  // A new counter rather than a store of 1: page loops of the earlier batch may still hold the old
  // one and go on drawing from it.
  index = std::make_shared<std::atomic<int>>(1);
}

GenerateSubTaskConfPtr NewGenerateSubTaskConf(
    std::vector<SubTaskResult> subTasks, std::vector<int> parentIndexArr,
    std::shared_ptr<const TableFieldMap> parentFieldResult,
    std::shared_ptr<const TableRowsList> parentListToRow,
    std::shared_ptr<const CookieList> parentCookies, int32_t pageWaitTime) {
  auto conf = utils::pool::Take<GenerateSubTaskConf>();
  conf->SubTaskResults = std::move(subTasks);
  conf->ParentIndexArr = std::move(parentIndexArr);
  conf->ParentExactFieldResult = std::move(parentFieldResult);
  conf->ParentExactListToRowResult = std::move(parentListToRow);
  conf->ParentCookies = std::move(parentCookies);
  conf->PageWaitTime = pageWaitTime;
  return conf;
}

void SubmitGenerateSubTask(GenerateSubTaskConfPtr conf, TaskRun& run) {
  if (!conf) return;
  for (const SubTaskResult& sub : conf->SubTaskResults) {
    auto service = run.Definition(sub.TaskId);
    if (service.err) {
      // A child whose definition cannot be had is recorded as an error of the run and skipped; its
      // siblings still start.
      run.TaskError(sub.Depth, sub.TaskId, sub.BizId, service.err);
      client::Default().Error(
          "[GenerateSubTaskConf.SubmitGenerateSubTask] chrome_action.GetService empty",
          {{"taskId", sub.TaskId}, {"depth", sub.Depth}, {"bizIds", sub.BizId}});
      continue;
    }
    const auto& s = *service.value;
    if (s.IsNormalTask()) {
      auto task = run.NewTask(sub.TaskId, sub.BizId, sub.Depth, conf->index->fetch_add(1),
                              conf->ParentIndexArr);
      // Fields and list rows go to every normal child, cookies only to one flagged for them.
      task->ParentCookies = sub.UseParentCookie ? conf->ParentCookies : nullptr;
      task->ParentExactFieldResult = conf->ParentExactFieldResult;
      task->ParentExactListToRowResult = conf->ParentExactListToRowResult;
      run.Submit(std::move(task));
    } else if (s.IsPageTask() && (s.HasConfigCheckAndTurnForDynamicPage() ||
                                  s.HasConfigGetNextUrlForStaticPage())) {
      PagingLoop loop;
      // A definition with both kinds of paging is walked as dynamic.
      loop.dynamic = s.HasConfigCheckAndTurnForDynamicPage();
      loop.child = true;
      loop.taskId = sub.TaskId;
      loop.bizId = sub.BizId;
      loop.depth = sub.Depth;
      loop.pageWaitTime = conf->PageWaitTime;
      loop.parentIndexArr = conf->ParentIndexArr;
      loop.fields = conf->ParentExactFieldResult;
      loop.listToRow = conf->ParentExactListToRowResult;
      loop.cookies = sub.UseParentCookie ? conf->ParentCookies : nullptr;
      // The pointer is copied, not the number, so pages the loop runs later continue the batch's
      // numbering.
      loop.index = conf->index;
      client::Default().Info(
          loop.dynamic
              ? "[GenerateSubTaskConf.submitSubDynamicPageTask] Sub Dynamic Page Task Has Submit"
              : "[GenerateSubTaskConf.submitSubStaticPageTask] Sub Static Page Task Has Submit",
          TaskFields(sub));
      run.SubmitLoop(std::move(loop));
    }
    // Any other kind of child is not started.
  }
}

}  // namespace trawlmate::spider_engine::task::model

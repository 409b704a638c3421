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

// What every page and child of a batch shares: the parent data, the cookies by the child's flag,
// the index counter. Page loops keep their own copy, so the batch can go back at once.
struct ChildSeed {
  SubTaskResult sub;
  std::vector<int> parentIndexArr;
  std::shared_ptr<const TableFieldMap> fields;
  std::shared_ptr<const TableRowsList> listToRow;
  std::shared_ptr<const CookieList> cookies;
  std::shared_ptr<std::atomic<int>> index;
  int32_t pageWaitTime = 0;

  SpiderTaskPtr NewTask(TaskRun& run, const std::string& bizId) const {
    auto task = run.NewTask(sub.TaskId, bizId, sub.Depth, index->fetch_add(1), parentIndexArr);
    task->ParentCookies = cookies;
    task->ParentExactFieldResult = fields;
    task->ParentExactListToRowResult = listToRow;
    return task;
  }
};

void submitSubNormalTask(const ChildSeed& seed, TaskRun& run) {
  run.Submit(seed.NewTask(run, seed.sub.BizId));
}

void submitSubDynamicPageTask(ChildSeed seed, TaskRun& run) {
  client::Default().Info(
      "[GenerateSubTaskConf.submitSubDynamicPageTask] Sub Dynamic Page Task Has Submit",
      TaskFields(seed.sub));
  run.SubmitLoop([seed = std::move(seed), &run] {
    // One tab for every page of the child: only the first page navigates.
    auto tab = run.TakeTab(utils::clock::waits::kSubDynamicPageTabTimeout);
    for (int64_t p = 1;; ++p) {
      if (p > global_var::MaxPages) {
        client::Default().Info(fmt::format("[GenerateSubTaskConf.submitSubDynamicPageTask] "
                                           "paging ends: the child has reached its most pages ({})",
                                           global_var::MaxPages),
                               TaskFields(seed.sub));
        break;
      }
      auto r = ExecuteSingleForDynamicPage(run, *tab, seed.NewTask(run, seed.sub.BizId),
                                                std::to_string(p), p == 1);
      if (r.err) {
        client::Default().Error(fmt::format("[GenerateSubTaskConf.submitSubDynamicPageTask] "
                                            "executeSingleForDynamicPage error:[{}]",
                                            r.err.message()),
                                TaskFields(seed.sub));
        break;
      }
      if (!r.value) break;
      if (!PauseBetweenPages(run, seed.pageWaitTime, "submitSubDynamicPageTask",
                             TaskFields(seed.sub))) {
        break;
      }
    }
    run.GiveTab(*tab);
  });
}

void submitSubStaticPageTask(ChildSeed seed, TaskRun& run) {
  client::Default().Info(
      "[GenerateSubTaskConf.submitSubStaticPageTask] Sub Static Page Task Has Submit",
      TaskFields(seed.sub));
  run.SubmitLoop([seed = std::move(seed), &run] {
    std::string bizId = seed.sub.BizId;
    // The pages this child has visited: a next link back to one of them ends its paging.
    std::unordered_set<std::string> visited{bizId};
    for (int64_t p = 1;; ++p) {
      if (p > global_var::MaxPages) {
        client::Default().Info(fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] "
                                           "paging ends: the child has reached its most pages ({})",
                                           global_var::MaxPages),
                               {{"taskId", seed.sub.TaskId}, {"bizId", bizId}, {"depth", seed.sub.Depth}});
        break;
      }
      auto r = ExecuteSingleForStaticPage(run, seed.NewTask(run, bizId), std::to_string(p),
                                               utils::clock::waits::kSubStaticPageTabTimeout);
      if (r.err) {
        client::Default().Error(
            fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] executeSingleForStaticPage "
                        "error:[{}]",
                        r.err.message()),
            {{"taskId", seed.sub.TaskId}, {"bizId", bizId}, {"depth", seed.sub.Depth}});
        break;
      }
      if (r.value.empty()) break;
      if (!visited.insert(r.value).second) {
        client::Default().Info(
            fmt::format("[GenerateSubTaskConf.submitSubStaticPageTask] paging ends: the next page "
                        "[{}] was already visited",
                        r.value),
            {{"taskId", seed.sub.TaskId}, {"bizId", bizId}, {"depth", seed.sub.Depth}});
        break;
      }
      if (!PauseBetweenPages(run, seed.pageWaitTime, "submitSubStaticPageTask",
                             {{"taskId", seed.sub.TaskId}, {"bizId", bizId}, {"depth", seed.sub.Depth}})) {
        break;
      }
      bizId = std::move(r.value);
    }
  });
}

}  // namespace

void GenerateSubTaskConf::Reset() {
  SubTaskResults.clear();
  ParentIndexArr.clear();
  ParentExactFieldResult.reset();
  ParentExactListToRowResult.reset();
  ParentCookies.reset();
  PageWaitTime = 0;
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
      run.TaskError(sub.Depth, sub.TaskId, sub.BizId, service.err);
      client::Default().Error(
          "[GenerateSubTaskConf.SubmitGenerateSubTask] chrome_action.GetService empty",
          {{"taskId", sub.TaskId}, {"depth", sub.Depth}, {"bizIds", sub.BizId}});
      continue;
    }
    ChildSeed seed{sub,
                   conf->ParentIndexArr,
                   conf->ParentExactFieldResult,
                   conf->ParentExactListToRowResult,
                   sub.UseParentCookie ? conf->ParentCookies : nullptr,
                   conf->index,
                   conf->PageWaitTime};
    const auto& s = *service.value;
    if (s.IsNormalTask()) {
      submitSubNormalTask(seed, run);
    } else if (s.IsPageTask() && s.HasConfigCheckAndTurnForDynamicPage()) {
      submitSubDynamicPageTask(std::move(seed), run);
    } else if (s.IsPageTask() && s.HasConfigGetNextUrlForStaticPage()) {
      submitSubStaticPageTask(std::move(seed), run);
    }
    // Any other kind of child is not started.
  }
}

}  // namespace trawlmate::spider_engine::task::model

/*
 * Runs a definition over many pages, choosing the way of paging from what the definition
 * configures. The two Submit functions either feed one task per page number or queue a PagingLoop,
 * which RunPagingLoop later hands to a root or child loop. Each loop repeats the same cycle: ask
 * NextPageAdmitted, run one page through an ExecuteSingle function, read from its result whether
 * to go on, then pause. The ExecuteSingle functions pair Begin with Finish on the run and keep
 * exceptions thrown by a page's work from reaching the loop. A dynamic loop owns its tab between
 * pages and may lose it whenever the run pauses, so it checks for a tab before each page.
 */
#include "spider_engine/task/model/page_task.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/task/model/generate_sub_task_conf.h"
#include "utils/clock/capped.h"
#include "utils/clock/waits.h"

namespace trawlmate::spider_engine::task::model {

namespace {

namespace clock = utils::clock;

client::Fields TaskFields(int64_t taskId, const std::string& bizId, int32_t depth) {
  return {{"taskId", taskId}, {"bizId", bizId}, {"depth", depth}};
}

client::Fields TaskFields(const SpiderTask& task) {
  return TaskFields(task.TaskId, task.BizId, task.Depth);
}

// Appended pages queued or running, shared with the ends of their executions.
struct PageRoom {
  // Guards `queued`, which the feeding loop raises and the ends of the pages lower.
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;
};

// Waits until fewer than the run's workers appended pages are queued or running, then counts one
// more; false when the run ends first.
bool ClaimPageRoom(TaskRun& run, PageRoom& room) {
  const utils::ContextPtr& ctx = run.Context();
  // Ending the run changes nothing in `room`, so without this callback a waiting feeder would
  // sleep on. Taking the mutex before notifying keeps the wake-up from falling between the
  // feeder's check of the predicate and its sleep.
  uint64_t id = ctx->OnDone([&room] {
    std::lock_guard lock(room.mu);
    room.cv.notify_all();
  });
  bool claimed = false;
  {
    std::unique_lock lock(room.mu);
    room.cv.wait(lock, [&] { return room.queued < run.Workers() || ctx->Done(); });
    // Checked again after the wait, since room and the end of the run can come together; an ended
    // run claims nothing even when there is room.
    if (!ctx->Done()) {
      ++room.queued;
      claimed = true;
    }
  }
  // The callback refers to `room` by reference, so it is taken off before the function returns.
  ctx->RemoveOnDone(id);
  return claimed;
}

// URL appending: every page is a normal task with the page number as its biz id. They are queued
// as the run makes room, not all at once, so a long range holds no more than a worker's worth of
// queued pages at a time.
void FeedAppendedPages(TaskRun& run, int64_t taskId, int32_t firstPage, int32_t pages,
                       int32_t pageWaitTime) {
  // Shared ownership, because the `release` copies held by queued pages can outlive this call.
  auto room = std::make_shared<PageRoom>();
  for (int32_t i = 1; i <= pages; ++i) {
    // Widened before the sum so that a high first page cannot overflow 32 bits. With firstPage 5,
    // i = 3 gives page 7.
    const int64_t page = static_cast<int64_t>(firstPage) + i - 1;
    if (i > 1 && !PauseBetweenPages(run, pageWaitTime, "FeedAppendedPages",
                                    TaskFields(taskId, std::to_string(page), 1))) {
      break;
    }
    // The place is claimed before the run is asked for admission, so from here each way out has to
    // give it back: through `release` below, or at the end of the submitted page.
    if (!ClaimPageRoom(run, *room)) break;
    auto release = [room] {
      std::lock_guard lock(room->mu);
      --room->queued;
      room->cv.notify_all();
    };
    // A paused run queues no more pages until it resumes; a stopped one none at all.
    if (run.Admit() != run::Admission::kGo) {
      release();
      client::Default().Info(
          "[TaskPool.FeedAppendedPages] paging ends: the run was stopped or has ended",
          TaskFields(taskId, std::to_string(page), 1));
      break;
    }
    // The task carries the page number as its biz id and `i`, counted from 1, as its index;
    // `release` goes along to free the place for the next page.
    run.Submit(run.NewTask(taskId, std::to_string(page), 1, i, {}), release);
  }
}

// Whether a paging loop about to run its page `i` has run the most pages a run may have; the
// end is logged once, by the loop that reaches it.
bool ReachedMostPages(int64_t i, const char* loop, const client::Fields& fields) {
  // `i` counts from 1, so the page numbered MaxPages is still run and the one after it is refused.
  if (i <= global_var::MaxPages) return false;
  client::Default().Info(fmt::format("[TaskPool.{}] paging ends: the run has reached its most "
                                     "pages ({})",
                                     loop, global_var::MaxPages),
                         fields);
  return true;
}

void RootDynamicLoop(TaskRun& run, const PagingLoop& l) {
  std::unique_ptr<browser::BrowserTab> tab;
  // One past the last page, in 64 bits: firstPage 3 and pages 4 give 7, so pages 3 to 6 run. A
  // limited loop with no pages runs none.
  const int64_t end = static_cast<int64_t>(l.firstPage) + l.pages;
  // `p` is the page number to turn to, while `i` counts the pages run and serves as task index and
  // as measure for the page cap. They differ whenever the range does not start at 1.
  for (int64_t p = l.firstPage, i = 1; !l.limited || p < end; ++p, ++i) {
    if (ReachedMostPages(i, "submitDynamicPageTask", TaskFields(l.taskId, l.bizId, 1))) break;
    if (!NextPageAdmitted(run, &tab, "submitDynamicPageTask", TaskFields(l.taskId, l.bizId, 1))) {
      break;
    }
    // A new tab (the first page, or after a pause) opens the page and turns to page p from there.
    const bool opens = !tab;
    // The limit is taken for the tab, not for one page: pages turned in the same tab share it, and
    // a tab taken after a pause of the run gets the full limit again.
    if (opens) tab = run.TakeTab(l.timeout);
    auto r = ExecuteSingleForDynamicPage(
        run, *tab, run.NewTask(l.taskId, l.bizId, 1, static_cast<int>(i), {}), std::to_string(p),
        opens);
    // An error needs no log here, as ExecuteSingleForDynamicPage has already logged it and
    // recorded it with the run.
    if (r.err || !r.value) break;
    // No pause follows the last page of a limited range: with firstPage 3 and pages 4, page 6 is
    // `end - 1`.
    if (l.limited && p != end - 1 &&
        !PauseBetweenPages(run, l.pageWaitTime, "submitDynamicPageTask",
                           TaskFields(l.taskId, l.bizId, 1), &tab)) {
      break;
    }
  }
  // Empty when a pause of the run took the tab back and the loop then ended.
  if (tab) run.GiveTab(*tab);
}

void RootStaticLoop(TaskRun& run, const PagingLoop& l) {
  std::string pageBizId = l.bizId;
  // The pages this loop has visited: a next link back to one of them ends the paging.
  std::unordered_set<std::string> visited{l.bizId};
  const int64_t end = static_cast<int64_t>(l.firstPage) + l.pages;
  for (int64_t p = l.firstPage, i = 1; !l.limited || p < end; ++p, ++i) {
    if (ReachedMostPages(i, "submitStaticPageTask", TaskFields(l.taskId, pageBizId, 1))) break;
    if (!NextPageAdmitted(run, nullptr, "submitStaticPageTask",
                          TaskFields(l.taskId, pageBizId, 1))) {
      break;
    }
    // The page is opened from `pageBizId`, the URL reached so far, while `p` is only the number it
    // is reported under.
    auto r = ExecuteSingleForStaticPage(
        run, run.NewTask(l.taskId, pageBizId, 1, static_cast<int>(i), {}), std::to_string(p),
        l.timeout);
    if (r.err) {
      client::Default().Error(
          fmt::format("[TaskPool.submitStaticPageTask] executeSingleForStaticPage error:[{}]",
                      r.err.message()),
          TaskFields(l.taskId, pageBizId, 1));
      break;
    }
    if (r.value.empty()) break;
    // Catches longer cycles as well as a page linking to itself: with links A, B, C and back to B,
    // the loop runs A, B and C, then ends.
    if (!visited.insert(r.value).second) {
      client::Default().Info(
          fmt::format("[TaskPool.submitStaticPageTask] paging ends: the next page [{}] was "
                      "already visited",
                      r.value),
          TaskFields(l.taskId, pageBizId, 1));
      break;
    }
    // Moved before the pause here, so the pause's log lines name the page to come. The set keeps
    // its own copy.
    pageBizId = std::move(r.value);
    if (l.limited && p != end - 1 &&
        !PauseBetweenPages(run, l.pageWaitTime, "submitStaticPageTask",
                           TaskFields(l.taskId, pageBizId, 1))) {
      break;
    }
  }
}

// Queues a root paging loop of `taskId` from `bizId`.
void SubmitRootLoop(TaskRun& run, bool dynamic, int64_t taskId, const std::string& bizId,
                    int32_t firstPage, int32_t pages, bool limited, int32_t pageWaitTime,
                    clock::Duration timeout) {
  if (dynamic) {
    client::Default().Info("[TaskPool.submitDynamicPageTask] Turn Page Task Has Submit",
                           TaskFields(taskId, bizId, 1));
  } else {
    client::Default().Info("[TaskPool.submitStaticPageTask] Turn Next Page Task Has Submit",
                           TaskFields(taskId, bizId, 1));
  }
  PagingLoop loop;
  loop.dynamic = dynamic;
  loop.taskId = taskId;
  loop.bizId = bizId;
  loop.firstPage = firstPage;
  loop.pages = pages;
  loop.limited = limited;
  loop.pageWaitTime = pageWaitTime;
  loop.timeout = timeout;
  // Only queues the loop; its pages run later, when the run reaches RunPagingLoop for it.
  run.SubmitLoop(std::move(loop));
}

}  // namespace

void SubmitPageTask(TaskRun& run, int64_t taskId, int32_t firstPage, int32_t pages,
                    int32_t pageWaitTime) {
  auto service = run.Definition(taskId);
  // A definition that cannot be had is logged and nothing is queued; the caller gets no error
  // back.
  if (service.err) {
    client::Default().Error(
        fmt::format("[Task.SubmitPageTask] get chrome_action_service error:[{}]",
                    service.err.message()),
        {{"TaskId", taskId}});
    return;
  }
  const auto& s = *service.value;
  // The limit grows with the range: 3 pages give three times the limit for one page, up to the
  // cap. Appended pages do not use it.
  const clock::Duration timeout =
      clock::CappedTimes(s.GetTaskConf().TabLimit(clock::waits::kPageRunTimeoutPerPage), pages);
  // Dynamic paging is asked for first, so it wins when a definition has both kinds; with neither,
  // the page number goes into each task.
  if (s.HasConfigCheckAndTurnForDynamicPage()) {
    SubmitRootLoop(run, true, taskId, s.GetOriginalBizId(), firstPage, pages, true, pageWaitTime,
                   timeout);
  } else if (s.HasConfigGetNextUrlForStaticPage()) {
    SubmitRootLoop(run, false, taskId, s.GetOriginalBizId(), firstPage, pages, true, pageWaitTime,
                   timeout);
  } else {
    FeedAppendedPages(run, taskId, firstPage, pages, pageWaitTime);
  }
}

void SubmitNoLimitPageTask(TaskRun& run, int64_t taskId, const std::string& bizId,
                           int32_t pageWaitTime, int32_t timeoutMinutes) {
  auto service = run.Definition(taskId);
  if (service.err) {
    client::Default().Error(
        fmt::format("[Task.SubmitNoLimitPageTask] get chrome_action_service error:[{}]",
                    service.err.message()),
        {{"TaskId", taskId}});
    return;
  }
  const auto& s = *service.value;
  const clock::Duration timeout = clock::CappedTimes(std::chrono::minutes(1), timeoutMinutes);
  if (s.HasConfigCheckAndTurnForDynamicPage()) {
    // Page numbers start at 1. The 0 pages are not read as an empty range, because `limited` is
    // false and the loops then skip the comparison with `end`.
    SubmitRootLoop(run, true, taskId, bizId, 1, 0, false, pageWaitTime, timeout);
  } else if (s.HasConfigGetNextUrlForStaticPage()) {
    SubmitRootLoop(run, false, taskId, bizId, 1, 0, false, pageWaitTime, timeout);
  }
  // Without paging there is nothing to walk: the run completes empty.
}

void RunPagingLoop(TaskRun& run, const PagingLoop& loop) {
  // Child loops draw indexes from their batch's counter and carry the parent's data; root loops
  // number their own pages and have no parent.
  if (loop.child) {
    loop.dynamic ? ChildDynamicLoop(run, loop) : ChildStaticLoop(run, loop);
  } else {
    loop.dynamic ? RootDynamicLoop(run, loop) : RootStaticLoop(run, loop);
  }
}

// Sleeps in pieces, going round again after each pause of the run with only the time that was
// left. A wait of 30 seconds interrupted after 10 goes on for 20 once the run resumes.
bool PauseBetweenPages(TaskRun& run, int32_t seconds, const char* loop,
                       const client::Fields& fields, std::unique_ptr<browser::BrowserTab>* tab) {
  if (seconds <= 0) return true;
  clock::Duration left = clock::Scaled(std::chrono::seconds(seconds));
  for (;;) {
    run::Nap nap = run.Sleep(left);
    if (nap.kind == run::Nap::kDone) return true;
    if (nap.kind == run::Nap::kEnded) {
      client::Default().Info(fmt::format("[TaskPool.{}] paging ends: the run ended during the "
                                         "pause between pages:[{}]",
                                         loop, nap.err.message()),
                             fields);
      return false;
    }
    // Paused: the rest of the wait comes after the resume, without the tab.
    if (!NextPageAdmitted(run, tab, loop, fields)) return false;
    left = nap.left;
  }
}

bool NextPageAdmitted(TaskRun& run, std::unique_ptr<browser::BrowserTab>* tab, const char* loop,
                      const client::Fields& fields) {
  // The tab goes back before Admit, which waits while the run is paused, so it is not held idle
  // for that time. Resetting the caller's pointer is what tells the loop to take a new tab and
  // navigate again. Static loops pass null, having no tab between pages.
  if (tab && *tab && run.Paused()) {
    run.GiveTab(**tab);
    tab->reset();
  }
  if (run.Admit() == run::Admission::kGo) return true;
  client::Default().Info(
      fmt::format("[TaskPool.{}] paging ends: the run was stopped or has ended", loop), fields);
  return false;
}

Result<bool> ExecuteSingleForDynamicPage(TaskRun& run, browser::BrowserTab& tab, SpiderTaskPtr task,
                                         const std::string& currentBizId, bool isFirstPage) {
  const auto start = clock::SteadyNow();
  // Kept because `task->BizId` is overwritten with the page number further down, while Begin, Fail
  // and Finish must all be given the same original id.
  const std::string b = task->BizId;
  const int32_t n = run.Begin(*task, b, currentBizId);
  client::Default().Info(
      fmt::format("[TaskPool.executeSingleForDynamicPage] 第{}个任务正在执行", n),
      TaskFields(*task));
  // False without an error is the plain end of paging, and stays the result unless a branch below
  // sets another.
  Result<bool> out(false, Error());
  try {
    Error err;
    if (isFirstPage) {
      err = task->navigatePage(tab, run);
      // Has to be tested before the general error branch, or a disallowed page would be recorded
      // as a failure. `err` stays set, so the turning and the steps below are skipped too.
      if (err.Is(ErrorKind::kDisallowed)) {
        out = Result<bool>(false, Error());  // skipped, shown on the feed: the paging ends
      } else if (err) {
        client::Default().Error(
            fmt::format(
                "[TaskPool.executeSingleForDynamicPage] 执行中断，第{}个任务Navigate异常: {}", n,
                err.message()),
            TaskFields(*task));
        run.Fail(*task, task->BizId, b, currentBizId, err);
        out = Result<bool>(false, err);
      }
    }
    if (!err) {
      // Set only after navigation, which ran with the loop's own biz id. From here on the task
      // stands for the page turned to.
      task->BizId = currentBizId;
      auto exists = task->checkAndTurnForDynamicPage(tab, run);
      if (exists.err) {
        client::Default().Error(
            fmt::format("[TaskPool.executeSingleForDynamicPage] 执行中断，第{}个任务Check Page "
                        "Exist Error: {}",
                        n, exists.err.message()),
            TaskFields(*task));
        run.Fail(*task, task->BizId, b, currentBizId, exists.err);
        out = Result<bool>(false, exists.err);
      } else if (exists.value) {
        // A failed step is recorded with the run but does not end the paging: the page exists, so
        // the result is still true and the next page gets its turn.
        if (Error stepErr = task->executeActoinsForPage(tab, run)) {
          client::Default().Error(
              fmt::format("[TaskPool.executeSingleForDynamicPage] 执行中断，第{}个任务 "
                          "executeActoinsForPage error: {}",
                          n, stepErr.message()),
              TaskFields(*task));
          run.Fail(*task, task->BizId, b, currentBizId, stepErr);
        }
        out = Result<bool>(true, Error());
      } else {
        client::Default().Info(
            fmt::format(
                "[TaskPool.executeSingleForDynamicPage] 执行中断，第{}个任务目标页面:[{}]不存在", n,
                task->BizId),
            TaskFields(*task));
        out = Result<bool>(false, Error());
      }
    }
  } catch (...) {
    // An exception ends the paging without an error for the loop to see.
    Recover(*task);
    out = Result<bool>(false, Error());
  }
  // Reached on every path, skipped and failed pages included, so each Begin has its Finish. It has
  // to come before `recyle`, since it still reads the task.
  run.Finish(
      "[TaskPool.executeSingleForDynamicPage] "
      "第[{}]个任务执行完成，耗时:[{}]，已提交任务执行完成度:[{:.2f}%]",
      *task, n, start, b, currentBizId);
  recyle(task);
  return out;
}

Result<std::string> ExecuteSingleForStaticPage(TaskRun& run, SpiderTaskPtr task,
                                               const std::string& currentBizId,
                                               clock::Duration tabTimeout) {
  const auto start = clock::SteadyNow();
  const std::string b = task->BizId;
  const int32_t n = run.Begin(*task, b, currentBizId);
  client::Default().Info(fmt::format("[TaskPool.executeSingleForStaticPage] 第{}个任务正在执行", n),
                         TaskFields(*task));
  Result<std::string> out;
  try {
    // Taken inside the `try`, so an exception while getting a tab is also handled below and Finish
    // still runs. The task may adjust the limit the loop passes in.
    auto tab = run.TakeTab(task->TabLimit(tabTimeout));
    // `err` is in scope for the whole chain, so the next branch tests the same navigation result.
    if (Error err = task->navigatePage(*tab, run); err.Is(ErrorKind::kDisallowed)) {
      out = Result<std::string>(std::string(), Error());  // skipped: no next page
    } else if (err) {
      client::Default().Error(
          fmt::format("[TaskPool.executeSingleForStaticPage] 执行中断，第{}个任务Navigate异常: {}",
                      n, err.message()),
          TaskFields(*task));
      run.Fail(*task, task->BizId, b, currentBizId, err);
      out = Result<std::string>(std::string(), err);
    } else {
      task->BizId = currentBizId;
      if (Error stepErr = task->executeActoinsForPage(*tab, run)) {
        client::Default().Error(
            fmt::format("[TaskPool.executeSingleForStaticPage] 执行中断，第{}个任务 "
                        "executeActoinsForPage error: {}",
                        n, stepErr.message()),
            TaskFields(*task));
        run.Fail(*task, task->BizId, b, currentBizId, stepErr);
      }
      // Asked for even after a failed step, so one bad page does not cut off those behind it. An
      // error here ends the loop, and the loop logs it.
      out = task->getNextPageUrlForStaticPage(*tab, run);
    }
    // Given back only after the next link has been read, because that still needs the open page.
    run.GiveTab(*tab);
  } catch (...) {
    Recover(*task);
    out = Result<std::string>();
  }
  run.Finish(
      "[TaskPool.executeSingleForStaticPage] "
      "第[{}]个任务执行完成，耗时:[{}]，已提交任务执行完成度:[{:.2f}%]",
      *task, n, start, b, currentBizId);
  recyle(task);
  return out;
}

}  // namespace trawlmate::spider_engine::task::model

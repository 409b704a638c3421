// The page runs of a run: URL appending over a range, the in-place (dynamic) loop in one tab, the
// next-URL (static) loop with a fresh tab per page, and the single pages both loops run (also for
// paged children).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/log.h"
#include "spider_engine/browser/browser.h"
#include "spider_engine/task/model/paging_loop.h"
#include "spider_engine/task/model/spider_task.h"
#include "spider_engine/task/model/task_run.h"
#include "utils/clock/clock.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::model {

// Pages `firstPage` .. `firstPage + pages - 1` of a definition, by its kind of paging, with a
// pause of `pageWaitTime` seconds between pages; the run's time-out is 10 minutes per page
// (capped, never wrapping). Pages appended to the URL are queued as the run makes room for them:
// a page is queued once fewer pages than the run has workers are waiting or running, so this
// call returns only when the last page is queued (or the run has ended); the paging loops are
// one job each and the call returns at once.
void SubmitPageTask(TaskRun& run, int64_t taskId, int32_t firstPage, int32_t pages,
                    int32_t pageWaitTime);
// Pages from `bizId` on until there is no next page, within `timeoutMinutes` (capped). A next
// page already visited by the loop ends it (logged once), and so does reaching MaxPages pages.
void SubmitNoLimitPageTask(TaskRun& run, int64_t taskId, const std::string& bizId,
                           int32_t pageWaitTime, int32_t timeoutMinutes);

// Runs every page of a paging loop (the job a run queued for it).
void RunPagingLoop(TaskRun& run, const PagingLoop& loop);

// The pause of a paging loop between two pages (through the shared clock): false when the run
// ended or was stopped during it (logged as the end of the paging under `loop`), and the loop
// stops rather than begin a page that can only fail. A run paused meanwhile gets the loop's tab
// back (`tab`, when it holds one) and the wait goes on once the run resumes.
bool PauseBetweenPages(TaskRun& run, int32_t seconds, const char* loop,
                       const client::Fields& fields,
                       std::unique_ptr<browser::BrowserTab>* tab = nullptr);

// Asked by a paging loop before each page: while the run is paused the loop gives back the tab it
// holds (`tab`, when it holds one; the loop takes a new one and opens its page anew afterwards)
// and waits; false once the run is stopped or has ended (logged as the end of the paging under
// `loop`).
bool NextPageAdmitted(TaskRun& run, std::unique_ptr<browser::BrowserTab>* tab, const char* loop,
                      const client::Fields& fields);

// One page of an in-place paged loop in `tab`: whether the loop may go on, and the error that
// stopped it. Gives the task back.
Result<bool> ExecuteSingleForDynamicPage(TaskRun& run, browser::BrowserTab& tab, SpiderTaskPtr task,
                                         const std::string& currentBizId, bool isFirstPage);
// One page of a next-URL paged loop in its own tab: the next page's URL (empty: none) and the
// error that stopped the loop. Gives the task back.
Result<std::string> ExecuteSingleForStaticPage(TaskRun& run, SpiderTaskPtr task,
                                               const std::string& currentBizId,
                                               utils::clock::Duration tabTimeout);

}  // namespace trawlmate::spider_engine::task::model

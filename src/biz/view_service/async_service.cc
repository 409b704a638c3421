/*
 * Answers a request at once and leaves the work to a background job, whose outcome goes to the
 * logs instead of the caller. AsyncSpiderTask and AsyncSpiderPageTask create the run inside the
 * request, so a failed creation can still be told in the answer. AsyncNoLimitPageTask and
 * AsyncSpiderEpubTask only check the request and create their runs in the job, through RunNoLimit,
 * where a failure is just logged. Checks come before StartJob, since nothing can be refused once
 * the job has it. Jobs capture copies of the request's values, because they may run after the
 * request is gone.
 */
#include "biz/view_service/async_service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "biz/model/do_vo/data_store_result/data_store_result.h"
#include "biz/service/run_limits.h"
#include "biz/service/spider_service.h"
#include "biz/view_service/background_jobs.h"
#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/task/service.h"
#include "utils/clock/clock.h"
#include "utils/errors/spider_error.h"
#include "utils/url/url.h"

namespace trawlmate::biz::view_service {

namespace {

namespace task = spider_engine::task;
using model::do_vo::data_store_result::ConvertDataStoreResult;
using model::do_vo::data_store_result::SaveResultsText;
using service::CostTime;

// Runs made here outlive the request that asked for them: they end with no request.
utils::ContextPtr RunContext() { return utils::Context::Background(); }

Error BadRequest(std::string message) {
  return Error::Of(ErrorKind::kMalformed, std::move(message));
}

// The names of an endpoint in its log lines.
struct NoLimitTexts {
  std::string_view createError;  // followed by the error in brackets
  std::string_view spiderErrs;   // followed by the run's errors
};
// The views point at string literals, so they stay valid in jobs that run long after the request.
constexpr NoLimitTexts kNoLimitTexts{"[AsyncNoLimitPageTask] GetNoLimitPageTaskService error:",
                                     "[AsyncNoLimitPageTask] GetResult spiderErrs:"};
constexpr NoLimitTexts kEpubTexts{"[AsyncSpiderEpubTask] GetNoLimitPageTaskService error:",
                                  "[AsyncSpiderEpubTask] GetResult spiderErrs: "};

// The result log line of a finished background run: its store results, with `fields`.
void LogSaveResults(const spider_engine::chrome_action::model::result::DataStoreResult* stored,
                    const client::Fields& fields) {
  client::ResultLog().Info(SaveResultsText(ConvertDataStoreResult(stored)), fields);
}

// One open-ended page run from `bizId`, from its creation to its result log line.
void RunNoLimit(const Engine& engine, const NoLimitTexts& texts, int64_t taskId, const std::string& bizId,
                const NoLimitRunParams& params) {
  // Started per run, so for a request with several biz ids the logged cost excludes the wait for
  // the earlier ones.
  utils::clock::SteadyTime start = utils::clock::SteadyNow();
  auto run = task::GetNoLimitPageTaskService(engine, RunContext(), taskId, bizId, params.PoolSize,
                                             params.AttachFileName);
  if (!run.ok()) {
    client::NoLimitPageTaskLog().Error(fmt::format("{}[{}]", texts.createError, run.err.message()),
                                       {{"taskId", taskId}, {"bizId", bizId}});
    // The caller has had its answer by now, so the log line is the only trace of this failure. A
    // loop over several biz ids goes on with the next one.
    return;
  }
  run.value->SubmitNoLimitPageTask(taskId, bizId, params.PageWaitTime, params.TimeOut);
  auto [result, errs] = run.value->GetResult();
  // Errors do not replace the result line: what the run stored in spite of them is logged below
  // either way.
  if (!errs.empty()) {
    client::NoLimitPageTaskLog().Error(
        fmt::format("{}{}", texts.spiderErrs, utils::errors::PrintSpiderErrs(errs)),
        {{"taskId", taskId}, {"root_bizId", bizId}});
  }
  LogSaveResults(result.DataStoreResult.get(), {{"task_id", taskId},
                                                {"root_bizId", bizId},
                                                {"pool_size", params.PoolSize},
                                                {"page_wait_time", params.PageWaitTime},
                                                {"time_out", params.TimeOut},
                                                {"cost_time", CostTime(start)}});
}

bool IsWritableFolder(const std::string& path) {
  struct stat st {};
  // Creating a file in a folder takes both write and search permission, so W_OK alone would not be
  // enough. stat follows symbolic links, so a link to a folder is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

Error AsyncSpiderTask(const Engine& engine, const utils::ContextPtr&, const api::AsyncSpiderTaskReq& req,
                      api::AsyncSpiderTaskResp& resp) {
  // Taken in the request, so the logged cost also covers the creation of the run and the time
  // until the job starts.
  utils::clock::SteadyTime start = utils::clock::SteadyNow();
  int32_t poolSize = service::PoolSize(req.IsSetPoolSize(), req.GetPoolSize());
  auto made = task::GetTaskService(engine, RunContext(), req.TaskID, req.BizID, poolSize);
  if (!made.ok()) {
    // Only a malformed request becomes the service's error. Other failures to create the run are a
    // normal answer with the reason in `Msg`, and no job is started.
    if (made.err.kind() == ErrorKind::kMalformed) return made.err;  // a bad request
    resp.Msg = made.err.message();
    return Error();
  }
  resp.Msg = kSubmitted;
  // Shared ownership lets the job's closure keep the run alive after this function has returned.
  std::shared_ptr<task::Service> run = std::move(made.value);
  StartJob("async_task", [run, taskId = req.TaskID, bizId = req.BizID, poolSize, start] {
    run->SubmitTask(taskId, bizId);
    auto [result, errs] = run->GetResult();
    LogSaveResults(result.DataStoreResult.get(), {{"task_id", taskId},
                                                  {"biz_id", bizId},
                                                  {"pool_size", poolSize},
                                                  {"cost_time", CostTime(start)}});
  });
  return Error();
}

Error AsyncSpiderPageTask(const Engine& engine, const utils::ContextPtr&, const api::AsyncSpiderPageTaskReq& req,
                          api::AsyncSpiderPageTaskResp& resp) {
  // Both bounds are checked before the run is created, so a refused request leaves no run and no
  // "begin" line.
  if (Error err = service::CheckPageRange(req.PageStart, req.Limit)) return err;
  if (Error err = service::CheckPageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime())) {
    return err;
  }
  utils::clock::SteadyTime start = utils::clock::SteadyNow();
  client::ResultLog().Info("Async SpiderPageTask begin", {{"req", req.String()}});
  int32_t poolSize = service::PoolSize(req.IsSetPoolSize(), req.GetPoolSize());
  auto made = task::GetPageTaskService(engine, RunContext(), req.TaskID, req.PageStart, req.Limit, poolSize,
                                       service::PlainFileName(req.GetAttachFileName()));
  // A run that could not be created is told in `Msg` whatever the kind of its error; the range and
  // the pause were already refused above as bad requests.
  if (!made.ok()) {
    resp.Msg = made.err.message();
    return Error();
  }
  // Admitted: the answer goes now; the pages are submitted by the job, pauses and all.
  std::shared_ptr<task::Service> run = std::move(made.value);
  resp.Msg = kSubmitted;
  StartJob("async_page_task",
           [run, taskId = req.TaskID, pageStart = req.PageStart, limit = req.Limit,
            pageWaitTime = service::PageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime()),
            poolSize, start] {
    run->SubmitPageTask(taskId, pageStart, limit, pageWaitTime);
    auto [result, errs] = run->GetResult();
    LogSaveResults(result.DataStoreResult.get(), {{"task_id", taskId},
                                                  {"page_start", pageStart},
                                                  {"limit", limit},
                                                  {"pool_size", poolSize},
                                                  {"cost_time", CostTime(start)}});
  });
  return Error();
}

Error AsyncNoLimitPageTask(const Engine& engine, const utils::ContextPtr&, const api::AsyncSpiderNoLimitPageTaskReq& req,
                           api::AsyncSpiderNoLimitPageTaskResp& resp) {
  client::ResultLog().Info("Async NoLimitPageTask begin", {{"req", req.String()}});
  std::vector<std::string> bizIds = SplitBizIds(req.BizIds);
  // Empty covers a blank text as well as one whose pieces were all dropped by SplitBizIds.
  if (bizIds.empty()) return BadRequest(kEmptyBizId);
  // Counted after the split, so blank and dropped pieces do not use up the allowance.
  if (Error err = service::CheckBizIdCount(bizIds.size())) return err;
  if (Error err = service::CheckPageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime())) {
    return err;
  }
  // Worked out once, so the runs of this request share the same limits and attachment name.
  NoLimitRunParams params = NoLimitParams(req);
  // The runs of one request go one after the other: the next is made once the last has ended.
  // The job keeps its own copy of the engine's handles.
  StartJob("async_nolimit", [engine, taskId = req.TaskID, bizIds = std::move(bizIds), params] {
    for (const std::string& bizId : bizIds) {
      RunNoLimit(engine, kNoLimitTexts, taskId, bizId, params);
    }
  });
  // Says that the job was handed over, not that its runs could be created.
  resp.Msg = kSubmitted;
  return Error();
}

Error AsyncSpiderEpubTask(const Engine& engine, const utils::ContextPtr&, const api::AsyncSpiderEpubTaskReq& req,
                          api::AsyncSpiderEpubTaskResp& resp, bool fromDesktopApp) {
  client::ResultLog().Info("AsyncSpiderEpubTask begin", {{"req", req.String()}});
  // The id is taken whole: unlike the no-limit endpoint, this one does not split it at commas.
  if (req.BizID.empty()) return BadRequest(kEmptyBizId);
  if (Error err = service::CheckPageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime())) {
    return err;
  }
  // Comes after the other checks because it changes settings of the whole process, which a refused
  // request must leave alone, and before StartJob so that the new values are in place when the run
  // is made.
  if (Error err = ApplyEpubSettings(req.GetChromePath(), req.FileDir, fromDesktopApp)) return err;
  NoLimitRunParams params = EpubParams(req);
  StartJob("async_epub", [engine, taskId = req.TaskID, bizId = req.BizID, params] {
    RunNoLimit(engine, kEpubTexts, taskId, bizId, params);
  });
  resp.Msg = kSubmitted;
  return Error();
}

// Cuts the text at commas, trims each piece and keeps order and duplicates: " a, ,b," gives "a"
// and "b" when CheckStrictReference accepts both. The views point into `bizIds`; only the pieces
// kept are copied.
std::vector<std::string> SplitBizIds(const std::string& bizIds) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> out;
  std::string_view rest(bizIds);
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma, `comma` is npos and substr takes all that is left.
    std::string_view piece = rest.substr(0, comma);
    size_t b = piece.find_first_not_of(kSpace);
    // npos here means the piece is empty or only white space, so it is skipped.
    if (b != std::string_view::npos) {
      piece = piece.substr(b, piece.find_last_not_of(kSpace) - b + 1);
      // A piece CheckStrictReference objects to is left out without an error, and the others are
      // still used.
      if (!utils::url::CheckStrictReference(piece)) out.emplace_back(piece);
    }
    // A comma at the very end leaves an empty rest, which goes round once more, is skipped as
    // blank and ends the loop here.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

NoLimitRunParams NoLimitParams(const api::AsyncSpiderNoLimitPageTaskReq& req) {
  // The values are matched by position, and the first three are all int32_t, so swapping two of
  // them would still compile.
  return {service::PoolSize(req.IsSetPoolSize(), req.GetPoolSize()),
          service::PageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime()),
          service::NoLimitTimeOut(req.TimeOut), service::PlainFileName(req.GetAttachFileName())};
}

// Tighter than the no-limit endpoint: a request for 30 workers gets 20, and a time-out below 120
// minutes is raised to 120.
NoLimitRunParams EpubParams(const api::AsyncSpiderEpubTaskReq& req) {
  // A book run is named after its book, so the request's attachment name is not used.
  return {service::PoolSize(req.IsSetPoolSize(), req.GetPoolSize(), service::kMaxEpubPoolSize),
          service::PageWaitTime(req.IsSetPageWaitTime(), req.GetPageWaitTime()),
          service::EpubTimeOut(req.IsSetTimeOut(), req.GetTimeOut()), ""};
}

// Works in two phases: both values are checked first and stored only at the end, so a bad
// `fileDir` does not leave a new Chrome path behind.
Error ApplyEpubSettings(const std::string& chromePath, const std::string& fileDir,
                        bool fromDesktopApp) {
  // With neither value given there is nothing to permit, so this passes for any caller and the
  // current settings stay.
  if (chromePath.empty() && fileDir.empty()) return Error();
  if (global_var::BizScene != "electron" || !fromDesktopApp) {
    return BadRequest(
        "[AsyncSpiderEpubTask] chrome_path and file_dir are accepted only from the desktop app "
        "on this machine");
  }
  std::string chrome;
  if (!chromePath.empty()) {
    // A relative path would depend on the server's working folder.
    if (chromePath.front() != '/' && chromePath.find('/') != std::string::npos) {
      return BadRequest(fmt::format(
          "[AsyncSpiderEpubTask] chrome_path:[{}] is neither an absolute path nor a program name",
          chromePath));
    }
    chrome = spider_engine::browser::LookPath(chromePath);
    // What LookPath found is stored, not what was asked for, so it must be absolute too.
    if (chrome.empty() || chrome.front() != '/') {
      return BadRequest(fmt::format(
          "[AsyncSpiderEpubTask] chrome_path:[{}] is not an executable file", chromePath));
    }
  }
  if (!fileDir.empty()) {
    // `fileDir` is not empty here, which front() requires.
    if (fileDir.front() != '/') {
      return BadRequest(
          fmt::format("[AsyncSpiderEpubTask] file_dir:[{}] is not an absolute path", fileDir));
    }
    if (!IsWritableFolder(fileDir)) {
      return BadRequest(
          fmt::format("[AsyncSpiderEpubTask] file_dir:[{}] is not a writable folder", fileDir));
    }
  }
  // These outlast the request: later book runs that name no path of their own use the values
  // stored here.
  if (!chrome.empty()) global_var::SetChromePath(chrome);
  if (!fileDir.empty()) global_var::SetStoreEpubDir(fileDir);
  return Error();
}

}  // namespace trawlmate::biz::view_service

/*
 * Makes a run, waits for it and turns its outcome into a response or a workbook. The four
 * endpoints go through RunTask or RunPageTask, which create the run, submit to it and leave the
 * waiting and the filling of the response to Finish. The workbook variants pass a `rows` pointer
 * down the same path; it comes back with the writer the run filled, and OutcomeWorkbook adds the
 * summary sheets and returns the bytes. Errors met inside the run travel in `resp.TaskErrs`, so
 * only a run that could not be made, or a workbook that failed, ends in an error.
 */
#include "biz/service/spider_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "biz/model/do_vo/data_store_result/data_store_result.h"
#include "biz/service/run_limits.h"
#include "client/log.h"
#include "dal/excel/impl/service_impl.h"
#include "spider_engine/task/service.h"

namespace trawlmate::biz::service {

namespace {

namespace task = spider_engine::task;
using model::do_vo::data_store_result::ConvertDataStoreResult;
using model::do_vo::data_store_result::SaveResultsText;

// The pool size field of the result log: as requested, empty when absent.
template <typename Req>
std::string RequestedPoolSize(const Req& req) {
  // This is the raw request, not the size in use: a request for 500 is logged as "500" although
  // PoolSize gives the run 64.
  return req.IsSetPoolSize() ? std::to_string(req.GetPoolSize()) : "";
}

// Waits for the run and fills the response; the rows the run stored go to `rows` when the run
// kept them.
template <typename Resp>
void Finish(task::Service& run, utils::clock::SteadyTime start, Resp& resp,
            std::unique_ptr<dal::excel::Service>* rows) {
  auto [result, errs] = run.GetResult();
  // The store result is only borrowed here; `result` owns it until this function returns.
  resp.Results = ConvertDataStoreResult(result.DataStoreResult.get());
  resp.TaskErrs = ConvertSpiderErrs(errs);
  // Taken after GetResult, so the time includes the wait for the run.
  resp.CostTime = CostTime(start);
  if (rows != nullptr) *rows = std::move(result.ExtractedRows);
}

// `rows` (null: not wanted) receives a workbook writer holding the rows the run stored.
template <typename Req, typename Resp>
Error RunTask(const Engine& engine, const utils::ContextPtr& ctx, const Req& req, Resp& resp,
              std::unique_ptr<dal::excel::Service>* rows = nullptr) {
  // The clock starts before the run is created, so the reported cost includes its creation.
  utils::clock::SteadyTime start = utils::clock::SteadyNow();
  auto run = task::GetTaskService(engine, ctx, req.TaskID, req.BizID,
                                  PoolSize(req.IsSetPoolSize(), req.GetPoolSize()));
  // `resp` is still untouched here, and the workbook variants stop as well, without making a file.
  if (!run.ok()) return run.err;
  // Asked for before anything is submitted, so the run knows it from its first row on.
  if (rows != nullptr) run.value->KeepExtractedRows();
  run.value->SubmitTask(req.TaskID, req.BizID);
  Finish(*run.value, start, resp, rows);
  client::ResultLog().Info(SaveResultsText(resp.Results), {{"task_id", req.TaskID},
                                                           {"biz_id", req.BizID},
                                                           {"pool_size", RequestedPoolSize(req)},
                                                           {"cost_time", resp.CostTime}});
  return Error();
}

template <typename Req, typename Resp>
Error RunPageTask(const Engine& engine, const utils::ContextPtr& ctx, const Req& req, Resp& resp,
                  std::unique_ptr<dal::excel::Service>* rows = nullptr) {
  // Checked before the "begin" line and the creation of the run, so a refused range leaves neither
  // behind. An Error tests true when it holds a failure.
  if (Error err = CheckPageRange(req.PageStart, req.Limit)) return err;
  utils::clock::SteadyTime start = utils::clock::SteadyNow();
  client::ResultLog().Info("SpiderPageTask begin", {{"req", req.String()}});
  auto run = task::GetPageTaskService(engine, ctx, req.TaskID, req.PageStart, req.Limit,
                                      PoolSize(req.IsSetPoolSize(), req.GetPoolSize()));
  if (!run.ok()) return run.err;
  if (rows != nullptr) run.value->KeepExtractedRows();
  // No pause between the pages of a run the client waits for.
  run.value->SubmitPageTask(req.TaskID, req.PageStart, req.Limit, 0);
  Finish(*run.value, start, resp, rows);
  client::ResultLog().Info(SaveResultsText(resp.Results), {{"task_id", req.TaskID},
                                                           {"page_start", req.PageStart},
                                                           {"limit", req.Limit},
                                                           {"pool_size", RequestedPoolSize(req)},
                                                           {"cost_time", resp.CostTime}});
  return Error();
}

// Makes one cell out of a list: "a" and "b" give "a, b", and an empty list gives an empty text.
std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  return out;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
  // reported as a read error just like one that could not be opened.
  if (!(out << in.rdbuf())) return Error::Fmt("[OutcomeWorkbook] read error:[{}]", path);
  return out.str();
}

}  // namespace

Error SpiderTask(const Engine& engine, const utils::ContextPtr& ctx, const api::SpiderTaskReq& req,
                 api::SpiderTaskResp& resp) {
  return RunTask(engine, ctx, req, resp);
}

Error SpiderPageTask(const Engine& engine, const utils::ContextPtr& ctx,
                     const api::SpiderPageTaskReq& req, api::SpiderPageTaskResp& resp) {
  return RunPageTask(engine, ctx, req, resp);
}

Result<std::string> SpiderTaskExcel(const Engine& engine, const utils::ContextPtr& ctx,
                                    const api::SpiderTaskExcelReq& req,
                                    api::SpiderTaskExcelResp& resp) {
  // Stays null until Finish fills it at the end of the run. If the run hands back no writer,
  // OutcomeWorkbook starts an empty one.
  std::unique_ptr<dal::excel::Service> rows;
  if (Error err = RunTask(engine, ctx, req, resp, &rows)) return err;
  return OutcomeWorkbook(resp.Results, resp.TaskErrs, std::move(rows));
}

Result<std::string> SpiderPageTaskExcel(const Engine& engine, const utils::ContextPtr& ctx,
                                        const api::SpiderPageTaskExcelReq& req,
                                        api::SpiderPageTaskExcelResp& resp) {
  std::unique_ptr<dal::excel::Service> rows;
  if (Error err = RunPageTask(engine, ctx, req, resp, &rows)) return err;
  return OutcomeWorkbook(resp.Results, resp.TaskErrs, std::move(rows));
}

std::vector<api::TaskErr> ConvertSpiderErrs(const std::vector<utils::errors::SpiderError>& errs) {
  std::vector<api::TaskErr> out;
  // The groups are bound by non-const reference so that their strings can be moved into the answer
  // instead of copied.
  for (utils::errors::TaskErrGroup& group : utils::errors::GroupSpiderErrs(errs)) {
    api::TaskErr taskErr;
    taskErr.TaskID = group.TaskId;
    for (utils::errors::BizErrGroup& biz : group.BizErrs) {
      api::BizError bizErr;
      bizErr.BizID = std::move(biz.BizId);
      bizErr.Depth = biz.Depth;
      bizErr.ErrMsgs = std::move(biz.ErrMsgs);
      taskErr.BizErrs.push_back(std::move(bizErr));
    }
    out.push_back(std::move(taskErr));
  }
  return out;
}

std::string CostTime(utils::clock::SteadyTime start) {
  // The steady clock does not jump when the system time is set, so the difference cannot turn
  // negative.
  return "函数执行耗时:" + utils::clock::FormatDuration(utils::clock::SteadyNow() - start);
}

Result<std::string> OutcomeWorkbook(const std::vector<api::GenericSaveResult>& results,
                                    const std::vector<api::TaskErr>& taskErrs,
                                    std::unique_ptr<dal::excel::Service> rows) {
  // These names are both the header cells and the keys of the row maps below, so a column renamed
  // here must be renamed there too. Being static, the lists are built once and shared by
  // concurrent requests, which only read them.
  static const std::vector<std::string> kResultColumns = {"table_name",
                                                          "count",
                                                          "need_create_count",
                                                          "success_create_count",
                                                          "failed_create_uniq_ids",
                                                          "need_update_count",
                                                          "success_update_count",
                                                          "failed_update_uniq_ids"};
  static const std::vector<std::string> kErrColumns = {"task_id", "biz_id", "depth", "err_msg"};
  std::vector<ValueMap> resultRows;
  for (const api::GenericSaveResult& r : results) {
    resultRows.push_back({{"table_name", r.TableName},
                          {"count", r.Count},
                          {"need_create_count", r.NeedCreateCount},
                          {"success_create_count", r.SuccessCreateCount},
                          {"failed_create_uniq_ids", JoinIds(r.FailedCreateUniqIds)},
                          {"need_update_count", r.NeedUpdateCount},
                          {"success_update_count", r.SuccessUpdateCount},
                          {"failed_update_uniq_ids", JoinIds(r.FailedUpdateUniqIds)}});
  }
  // Flattens task, biz id and message into one row per message: a task with two biz ids holding 2
  // and 1 messages gives three rows. An entry without messages gives no row.
  std::vector<ValueMap> errRows;
  for (const api::TaskErr& t : taskErrs) {
    for (const api::BizError& b : t.BizErrs) {
      for (const std::string& msg : b.ErrMsgs) {
        errRows.push_back(
            {{"task_id", t.TaskID}, {"biz_id", b.BizID}, {"depth", b.Depth}, {"err_msg", msg}});
      }
    }
  }
  std::unique_ptr<dal::excel::Service> writer = std::move(rows);
  if (!writer) writer = std::make_unique<dal::excel::impl::ServiceImpl>();
  // Written after the sheets already in the writer, which is what puts the two summaries last.
  // Both calls are made even when there are no rows to put.
  writer->PutRow("save_results", kResultColumns, resultRows);
  writer->PutRow("task_errs", kErrColumns, errRows);
  std::unique_ptr<dal::excel::Workbook> book = writer->GetFile();
  if (!book) return Error::Msg("[OutcomeWorkbook] the workbook could not be made");

  // The template must end in six X characters. mkstemp overwrites them in place, which is why
  // `path` is not const and holds the real name afterwards.
  std::string path = (std::filesystem::temp_directory_path() / "trawlmate-outcome-XXXXXX").string();
  // mkstemp creates the file under a name no other file has, so requests running at the same time
  // do not write over each other. Only the name is needed, as SaveAs opens the file by path, so
  // the descriptor is closed at once.
  int fd = ::mkstemp(path.data());
  if (fd < 0)
    return Error::Fmt("[OutcomeWorkbook] temporary file error:[{}]", std::strerror(errno));
  ::close(fd);
  // Deletes the temporary file on each way out from here: a failed save, a failed read and
  // success. It must be set up before SaveAs, or the early return below would leave the file
  // behind.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeAtEnd{path};
  if (Error err = book->SaveAs(path)) {
    return Error::Fmt("[OutcomeWorkbook] workbook error:[{}]", err.message());
  }
  // The returned bytes are read before `removeAtEnd` is destroyed, so the file still exists while
  // it is being read.
  return ReadWhole(path);
}

}  // namespace trawlmate::biz::service

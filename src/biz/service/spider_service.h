// The synchronous runs of the API: each service makes one run, waits inside the request until it
// has ended, and answers with what the run stored per table, the errors it met grouped by task,
// biz id and depth, and the time it took. A refused or unknown run is the service's error; errors
// inside the run never fail the request. The workbook variants also give a complete XLSX workbook
// of the run: the rows it extracted and handed to its store, one sheet per table (the sheets a
// workbook store writes, with the table's "create_fields" as columns), followed by a sheet
// "save_results" with one row per table and a sheet "task_errs" with one row per error message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "biz/model/trawlmate/trawlmate.h"
#include "dal/excel/service.h"
#include "spider_engine/task/engine.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/errors/spider_error.h"
#include "utils/result/result.h"

namespace trawlmate::biz::service {

namespace api = ::trawlmate::biz::model::trawlmate;
using Engine = spider_engine::task::Engine;

// Runs of `engine`; the run's browsers and pauses end with `ctx` (the request's).
Error SpiderTask(const Engine& engine, const utils::ContextPtr& ctx, const api::SpiderTaskReq& req,
                 api::SpiderTaskResp& resp);
Error SpiderPageTask(const Engine& engine, const utils::ContextPtr& ctx, const api::SpiderPageTaskReq& req,
                     api::SpiderPageTaskResp& resp);
// The workbook to send (complete XLSX bytes) when no error.
Result<std::string> SpiderTaskExcel(const Engine& engine, const utils::ContextPtr& ctx,
                                    const api::SpiderTaskExcelReq& req,
                                    api::SpiderTaskExcelResp& resp);
Result<std::string> SpiderPageTaskExcel(const Engine& engine, const utils::ContextPtr& ctx,
                                        const api::SpiderPageTaskExcelReq& req,
                                        api::SpiderPageTaskExcelResp& resp);

// The run's errors as the API's task errors (see utils::errors::GroupSpiderErrs); none give an
// empty list.
std::vector<api::TaskErr> ConvertSpiderErrs(const std::vector<utils::errors::SpiderError>& errs);

// "函数执行耗时:" and the time since `start` in the compact duration form.
std::string CostTime(utils::clock::SteadyTime start);

// An XLSX workbook of a run's outcome (see above): the summary sheets follow the sheets already
// in `rows` (none when null).
Result<std::string> OutcomeWorkbook(const std::vector<api::GenericSaveResult>& results,
                                    const std::vector<api::TaskErr>& taskErrs,
                                    std::unique_ptr<dal::excel::Service> rows = nullptr);

}  // namespace trawlmate::biz::service

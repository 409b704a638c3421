#include "spider_engine/task/model/task_pool.h"

#include <optional>

#include <fmt/format.h>

#include "client/log.h"
#include "client/metrics.h"
#include "dal/excel/impl/service_impl.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "spider_engine/chrome_action/registry.h"
#include "utils/clock/waits.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::task::model {

namespace {

namespace clock = utils::clock;

client::Fields TaskFields(const SpiderTask& task) {
  return {{"taskId", task.TaskId}, {"bizId", task.BizId}, {"depth", task.Depth}};
}

using utils::OnExit;

// Runs its function once, when the last owner lets it go.
struct RunAtEnd {
  std::function<void()> fn;
  ~RunAtEnd() {
    if (fn) fn();
  }
};

}  // namespace

std::unique_ptr<TaskPool> TaskPool::NewTaskPool(
    const utils::ContextPtr& parent, std::string poolTag, int size, std::string title,
    std::string attachFileName, const std::string& describe, int mergeRows,
    std::shared_ptr<task_result::Service> resultService) {
  std::unique_ptr<TaskPool> p(new TaskPool());
  p->poolTag_ = std::move(poolTag);
  p->title_ = std::move(title);
  p->attachFileName_ = std::move(attachFileName);
  p->ctx_ = utils::Context::WithCancel(parent);
  p->workers_ = size > 0 ? size : 1;
  p->pool = std::make_unique<utils::WorkerPool>(p->poolTag_, static_cast<size_t>(p->workers_));
  p->Wb = browser::Browser::NewBrowser(p->ctx_);
  p->SubTaskDeqResult_ = chrome_action::model::result::NewSubTaskDeqResult();
  p->resultService_ = resultService;
  p->TaskPoolStatusStats_ = std::make_unique<po::TaskPoolStatusStats>(
      p->poolTag_, std::move(resultService), p->title_, describe);
  p->dataStorePool = std::make_unique<utils::WorkerPool>("datastore:" + p->poolTag_, 1);
  p->mergeRows = mergeRows;
  return p;
}

TaskPool::~TaskPool() { Recycle(); }

std::unique_ptr<browser::BrowserTab> TaskPool::NewTab(clock::Duration timeout) const {
  return Wb->NewTabWithTimeout(clock::Scaled(timeout));
}

void TaskPool::pause(int32_t seconds) const {
  if (seconds <= 0) return;
  ctx_->Wait(clock::Scaled(std::chrono::seconds(seconds)));
}

// ---- accounting ----

int32_t TaskPool::beginExecution(const SpiderTask& task, const std::string& bizId,
                                 const std::string& currentBizId) {
  int32_t n = ++count;
  client::metrics::Global().TasksBegun().Increment();
  TaskPoolStatusStats_->TaskCountChange(poolTag_, 1, 0);
  TaskPoolStatusStats_->ReceiveNewTask(task.TaskId, task.OriginUrl, bizId, currentBizId, n,
                                       task.PageType);
  return n;
}

void TaskPool::finishExecution(const char* logText, const SpiderTask& task, int32_t n,
                               clock::SteadyTime start, const std::string& bizId,
                               const std::string& currentBizId) {
  int32_t f = ++finishCount;
  client::metrics::Global().TasksFinished().Increment();
  int32_t total = count.load();
  double progress = total == 0 ? 0 : static_cast<double>(f) / static_cast<double>(total) * 100;
  auto elapsed = clock::SteadyNow() - start;
  client::Default().Info(
      fmt::format(fmt::runtime(logText), n, clock::FormatDuration(elapsed), progress),
      TaskFields(task));
  TaskPoolStatusStats_->TaskCountChange(poolTag_, 0, 1);
  auto cost =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  TaskPoolStatusStats_->ReceiveCostTime(poolTag_, cost, clock::Now());
  TaskPoolStatusStats_->ReceiveFinishTask(task.TaskId, task.OriginUrl, bizId, currentBizId, cost, f,
                                          progress, task.PageType);
}

void TaskPool::reportFailure(const SpiderTask& task, const std::string& errBizId,
                             const std::string& bizId, const std::string& currentBizId,
                             const Error& err) {
  client::metrics::Global().TasksFailed().Increment();
  TaskPoolStatusStats_->AppendTaskErr(poolTag_, task.Depth, task.TaskId, errBizId, err);
  TaskPoolStatusStats_->ReceiveErrorTask(task.TaskId, task.OriginUrl, bizId, currentBizId,
                                         err.message(), task.PageType);
}

// ---- normal tasks ----

void TaskPool::SubmitNormalTask(int64_t taskId, const std::string& bizId) {
  submit(NewSpiderTask(taskId, bizId, 1, 1, {}));
}

void TaskPool::submit(SpiderTaskPtr task, std::function<void()> after) {
  if (!task) return;
  int32_t n = beginExecution(*task, task->BizId, task->BizId);
  client::Default().Info(fmt::format("[TaskPool.Submit] 第{}个任务已提交", n), TaskFields(*task));
  wg.Add(1);
  // The job owns the task; a job that never runs (the pool stopped) still gives it back.
  auto owned = std::make_shared<SpiderTaskPtr>(std::move(task));
  // `after` runs once, when the job ends or is dropped unrun.
  std::shared_ptr<RunAtEnd> ended;
  if (after) {
    ended = std::make_shared<RunAtEnd>();
    ended->fn = std::move(after);
  }
  pool->Submit([this, owned, n, ended]() mutable {
    OnExit done{[this, owned, &ended] {
      recyle(*owned);
      ended.reset();
      wg.Done();
    }};
    runTask(**owned, n);
  });
}

void TaskPool::runTask(SpiderTask& task, int32_t n) {
  auto tab = NewTab(clock::waits::kTaskTabTimeout);
  OnExit closeTab{[&tab] { tab->ContextCancel(); }};
  client::Default().Info(fmt::format("[TaskPool.Submit] 第{}个任务正在执行", n), TaskFields(task));
  const auto start = clock::SteadyNow();
  Error err;
  try {
    err = task.execute(*tab, *this);
  } catch (...) {
    // An aborted task counts as a failed one, so the run's progress still reaches 100 %.
    err = Error::Fmt("[SpiderTask.Recover] error:[{}]", Recover(task));
  }
  if (err) reportFailure(task, task.BizId, task.BizId, task.BizId, err);
  finishExecution(
      "[TaskPool.Submit] 第[{}]个任务执行完成，耗时:[{}]，已提交任务执行完成度:[{:.2f}%]", task, n,
      start, task.BizId, task.BizId);
}

void TaskPool::submitLoop(std::function<void()> loop) {
  wg.Add(1);
  pool->Submit([this, loop = std::move(loop)] {
    OnExit done{[this] { wg.Done(); }};
    loop();
  });
}

// ---- the grouped store ----

void TaskPool::receiveData(DataStoreParamPtr param) {
  if (!param) return;
  dataStoreWg.Add(1);
  auto owned = std::make_shared<DataStoreParamPtr>(std::move(param));
  // Counted as queued until the job is done, or dropped with a stopped pool.
  auto queued =
      std::make_shared<client::metrics::GaugeHold>(client::metrics::Global().StoreJobsQueued());
  dataStorePool->Submit([this, owned, queued] {
    OnExit done{[this, &queued] {
      queued->Release();
      dataStoreWg.Done();
    }};
    std::lock_guard lock(dataStoreLock);
    (*owned)->DeqTableRow(uniqFieldVMap);
    if (!(*owned)->RowsWithoutUniq.empty()) reportRowsWithoutUniq(**owned);
    groupStoreParam.Merge(std::move(*owned));
    if (groupStoreParam.Count >= mergeRows) doGroupStore(groupStoreParam);
  });
}

namespace {

// The "create_fields" of `table` in the definition's store rule (of two tables of one name, the
// later one, as the store reads them).
std::vector<std::string> CreateFields(const chrome_action::TaskConf& conf, const std::string& table) {
  std::vector<std::string> fields;
  if (!conf.DataStoreConf) return fields;
  auto tables = conf.DataStoreConf->find("tables");
  if (tables == conf.DataStoreConf->end() || !tables->second.is_array()) return fields;
  for (const Value& t : tables->second) {
    if (!t.is_object()) continue;
    auto name = t.find("table_name");
    if (name == t.end() || !name->is_string() || name->get<std::string>() != table) continue;
    fields.clear();
    auto create = t.find("create_fields");
    if (create == t.end() || !create->is_array()) continue;
    for (const Value& f : *create) {
      if (f.is_string()) fields.push_back(f.get<std::string>());
    }
  }
  return fields;
}

// The metrics kind of the definition's store; none without a known store.
std::optional<client::metrics::StoreKind> StoreKindOf(int64_t taskId) {
  namespace ds = chrome_action::component::data_store;
  const chrome_action::TaskConf* conf = chrome_action::GetTaskConf(taskId);
  if (conf == nullptr || !conf->DataStoreTag) return std::nullopt;
  const std::string& tag = *conf->DataStoreTag;
  if (tag == ds::kStoreAsMysqlTable) return client::metrics::StoreKind::kMysql;
  if (tag == ds::kStoreAsExcelTable) return client::metrics::StoreKind::kExcel;
  if (tag == ds::kStoreAsTxtTable) return client::metrics::StoreKind::kTxt;
  if (tag == ds::kStoreAsEpubTable) return client::metrics::StoreKind::kEpub;
  return std::nullopt;
}

}  // namespace

void TaskPool::KeepExtractedRows() {
  std::lock_guard lock(dataStoreLock);
  extractedRows_ = std::make_unique<dal::excel::impl::ServiceImpl>();
}

void TaskPool::reportRowsWithoutUniq(const DataStoreParam& param) {
  auto result = chrome_action::model::result::NewDataStoreResult();
  for (const auto& [table, rows] : param.RowsWithoutUniq) {
    auto uniq = param.TableUniqFieldMap.find(table);
    const std::string uniqField = uniq == param.TableUniqFieldMap.end() ? "" : uniq->second;
    Error err =
        uniqField.empty()
            ? Error::Fmt(
                  "[DataStore] table:[{}] {} row(s) not stored: the store rule names no uniq_field "
                  "for the table",
                  table, rows)
            : Error::Fmt("[DataStore] table:[{}] {} row(s) not stored: no value of the unique "
                         "field:[{}]",
                         table, rows, uniqField);
    if (auto kind = StoreKindOf(param.TaskId)) {
      client::metrics::Global().StoreRows(*kind, table).failed.Increment(static_cast<double>(rows));
    }
    client::StoreFailedLog().Error(err.message(), {{"tableName", table},
                                                   {"taskId", param.TaskId},
                                                   {"bizId", param.BizId}});
    TaskPoolStatusStats_->AppendTaskErr(poolTag_, param.Depth, param.TaskId, param.BizId, err);
    auto tr = chrome_action::model::result::NewTableStoreResult();
    tr->Count = tr->NeedCreateCount = rows;
    tr->FailedCreateFieldArr.push_back(fmt::format("{} row(s) without a unique field value", rows));
    result->TableResultMap[table] = std::move(tr);
  }
  TaskPoolStatusStats_->ReceiveStoreResult(poolTag_, std::move(result));
}

void TaskPool::doGroupStore(GroupStoreParam& group) {
  for (auto& entry : group.TableRowExtras) {
    if (entry.TableRow.empty()) continue;
    const std::string bizIds = group.GetBizIds(entry.Key);
    const client::Fields fields{
        {"taskId", entry.TaskId}, {"depth", entry.Depth}, {"bizIds", bizIds}};
    auto service = chrome_action::GetChromeActionService(entry.TaskId);
    if (service.err) {
      TaskPoolStatusStats_->AppendTaskErr(poolTag_, entry.Depth, entry.TaskId, bizIds, service.err);
      client::Default().Error("[TaskPool.doGroupStore] chrome_action.GetService empty", fields);
      continue;
    }
    if (extractedRows_) {
      for (const auto& [table, rows] : entry.TableRow) {
        if (rows.empty()) continue;
        extractedRows_->PutRow(table, CreateFields(service.value->GetTaskConf(), table), rows);
      }
    }
    Result<chrome_action::model::result::DataStoreResultPtr> r;
    try {
      r = service.value->DataStore(entry.TableRow, entry.IndexArr, &dService);
    } catch (...) {
      // A store that throws fails this entry only, like a store that answers an error.
      r = Error::Msg(utils::DescribeCurrentException());
    }
    if (r.err) {
      client::Default().Error(
          fmt::format("[TaskPool.doGroupStore] DataStore error:[{}]", r.err.message()), fields);
      TaskPoolStatusStats_->AppendTaskErr(poolTag_, entry.Depth, entry.TaskId, bizIds, r.err);
    }
    if (!r.value) r.value = chrome_action::model::result::NewDataStoreResult();
    TaskPoolStatusStats_->ReceiveStoreResult(poolTag_, std::move(r.value));
  }
  group.Clear();
}

// ---- the end of the run ----

void TaskPool::Wait() {
  wg.Wait();
  dataStoreWg.Wait();
  {
    std::lock_guard lock(dataStoreLock);
    if (!groupStoreParam.TableRowExtras.empty()) doGroupStore(groupStoreParam);
  }
  dService.StoreAttachFile(attachFileName_);
  attachFullName_ = dService.GetAttachFileName();
  resultService_->SetAttachResult(poolTag_, attachFullName_);
  TaskPoolStatusStats_->Wait();
}

void TaskPool::Recycle() {
  // Also for a pool whose making broke off: its parts are there up to where it stopped.
  std::call_once(recycled_, [this] {
    if (Wb) Wb->ContextCancel();
    if (ctx_) ctx_->Cancel();
    if (pool) pool->Stop();
    if (dataStorePool) dataStorePool->Stop();
    if (SubTaskDeqResult_) SubTaskDeqResult_->Recycle();
    uniqFieldVMap.clear();
    groupStoreParam.Recycle();
    groupStoreParam.Clear();
    dService.Recycle();
    if (TaskPoolStatusStats_) TaskPoolStatusStats_->Recycle();
    resultService_.reset();
  });
}

}  // namespace trawlmate::spider_engine::task::model

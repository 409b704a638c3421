/*
 * Turns what a run's executions report into status updates and stores the rows they extract in
 * groups. Reports go to `status_` on the calling thread, while rows go through a one-worker pool
 * that checks them against the run's unique values, merges them into `group_` and stores the group
 * once it is large enough. `storeMu_` guards the unique values, the group, the kept rows and the
 * stores while jobs run. Complete belongs after the last Rows, since it stores the remainder and
 * writes the attachment; Recycle comes last.
 */
#include "spider_engine/task/run/outcome.h"

#include <optional>

#include <fmt/format.h>

#include "client/log.h"
#include "client/metrics.h"
#include "dal/excel/impl/service_impl.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::task::run {

namespace clock = utils::clock;

// The initialisers read `options_` after the move into it and copy `results` before moving it on,
// so they depend on the order in which the members are declared.
LocalOutcome::LocalOutcome(Options options, std::shared_ptr<task_result::Service> results,
                           chrome_action::component::data_store::MysqlSource mysql,
                           FindDefinition findDefinition)
    : options_(std::move(options)),
      results_(results),
      findDefinition_(std::move(findDefinition)),
      status_(options_.tag, std::move(results), options_.title, options_.describe),
      stores_(std::move(mysql)),
      storePool_("datastore:" + options_.tag, 1) {}

LocalOutcome::~LocalOutcome() { Recycle(); }

// ---- reports ----

void LocalOutcome::Begun(const model::SpiderTask& task, int32_t n, const std::string& bizId,
                         const std::string& currentBizId) {
  status_.TaskCountChange(options_.tag, 1, 0);
  status_.ReceiveNewTask(task.TaskId, task.OriginUrl, bizId, currentBizId, n, task.PageType);
}

void LocalOutcome::Finished(const model::SpiderTask& task, int32_t f, double progress,
                            clock::Duration elapsed, const std::string& bizId,
                            const std::string& currentBizId) {
  status_.TaskCountChange(options_.tag, 0, 1);
  // Whole seconds, cut rather than rounded: 2.9 s is reported as 2, and anything under a second as
  // 0.
  auto cost =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  status_.ReceiveCostTime(options_.tag, cost, clock::Now());
  status_.ReceiveFinishTask(task.TaskId, task.OriginUrl, bizId, currentBizId, cost, f, progress,
                            task.PageType);
}

void LocalOutcome::Failed(const model::SpiderTask& task, const std::string& errBizId,
                          const std::string& bizId, const std::string& currentBizId,
                          const Error& err) {
  // The error is filed under `errBizId`, while the task's own line below keeps `bizId`. The
  // finished count is left to Finished.
  status_.AppendTaskErr(options_.tag, task.Depth, task.TaskId, errBizId, err);
  status_.ReceiveErrorTask(task.TaskId, task.OriginUrl, bizId, currentBizId, err.message(),
                           task.PageType);
}

void LocalOutcome::TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                             const Error& err) {
  status_.AppendTaskErr(options_.tag, depth, taskId, bizId, err);
}

void LocalOutcome::Retried(int32_t depth, int64_t taskId, const std::string& bizId, int retry,
                           int retries, const Error& err) {
  status_.AppendTaskRetry(options_.tag, depth, taskId, bizId, retry, retries, err);
}

void LocalOutcome::Noticed(int32_t depth, int64_t taskId, const std::string& bizId,
                           const std::string& text) {
  status_.AppendTaskNotice(options_.tag, depth, taskId, bizId, text);
}

void LocalOutcome::Extracted(int64_t taskId, const std::string& bizId, int32_t depth,
                             MutilRowResult& parts) {
  // Each map that holds something is moved out of `parts`, so the caller must not rely on those
  // maps afterwards.
  const std::string& tag = options_.tag;
  if (!parts.fieldNotExistMap.empty()) {
    status_.ReceiveFieldNotExistMap(tag, taskId, bizId, depth, std::move(parts.fieldNotExistMap));
  }
  if (!parts.valueCheckMap.empty()) {
    status_.ReceiveValueCheckMap(tag, taskId, bizId, depth, std::move(parts.valueCheckMap));
  }
  if (!parts.optimizeErrMap.empty()) {
    status_.ReceiveOptimizeErrMap(tag, taskId, bizId, depth, std::move(parts.optimizeErrMap));
  }
}

// ---- the grouped store ----

void LocalOutcome::Rows(DataStoreParamPtr rows) {
  if (!rows) return;
  // Counted before the submit, so that a Complete that follows cannot miss this job in its wait.
  storeJobs_.Add(1);
  auto owned = std::make_shared<DataStoreParamPtr>(std::move(rows));
  // Counted as queued until the job is done, or dropped with a stopped pool.
  auto queued =
      std::make_shared<client::metrics::GaugeHold>(client::metrics::Global().StoreJobsQueued());
  storePool_.Submit([this, owned, queued] {
    // Runs even when the job throws, or Complete would wait forever. It is declared before the
    // lock and so runs after the unlock; the gauge is released before the job counts as done.
    utils::OnExit done{[this, &queued] {
      queued->Release();
      storeJobs_.Done();
    }};
    std::lock_guard lock(storeMu_);
    (*owned)->DeqTableRow(uniqValues_);
    // Has to come before the merge, which takes the rows away.
    if (!(*owned)->RowsWithoutUniq.empty()) reportRowsWithoutUniq(**owned);
    group_.Merge(std::move(*owned));
    // Checked after a whole job is merged, so a group can exceed the limit: with mergeRows at 100,
    // a Count going from 90 to 120 is stored as one group of 120. A smaller remainder waits for a
    // later job or for Complete.
    if (group_.Count >= options_.mergeRows) storeGroup(group_);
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
    // Drops what an earlier table of the same name gave, even if this one has no list: [x, y]
    // followed by a table without "create_fields" gives no fields.
    fields.clear();
    auto create = t.find("create_fields");
    if (create == t.end() || !create->is_array()) continue;
    for (const Value& f : *create) {
      if (f.is_string()) fields.push_back(f.get<std::string>());
    }
  }
  return fields;
}

// The metrics kind of a definition's store; none without a known store.
std::optional<client::metrics::StoreKind> StoreKindOf(const chrome_action::TaskConf& conf) {
  namespace ds = chrome_action::component::data_store;
  if (!conf.DataStoreTag) return std::nullopt;
  const std::string& tag = *conf.DataStoreTag;
  if (tag == ds::kStoreAsMysqlTable) return client::metrics::StoreKind::kMysql;
  if (tag == ds::kStoreAsExcelTable) return client::metrics::StoreKind::kExcel;
  if (tag == ds::kStoreAsTxtTable) return client::metrics::StoreKind::kTxt;
  if (tag == ds::kStoreAsEpubTable) return client::metrics::StoreKind::kEpub;
  return std::nullopt;
}

}  // namespace

bool IsMysqlStore(const chrome_action::TaskConf& conf) {
  // An empty kind compares unequal, so a definition without a known store gives false.
  return StoreKindOf(conf) == client::metrics::StoreKind::kMysql;
}

void LocalOutcome::Dropped(const model::SpiderTask& task, int32_t n) {
  // LocalFrontier counts an execution begun when it is pushed, so one that is dropped unrun is
  // told to the status as stopped.
  status_.TaskStopped(options_.tag, 1);
  client::Default().Info(
      fmt::format("[TaskPool.Stop] 第{}个任务未执行: the run was stopped", n),
      {{"taskId", task.TaskId}, {"bizId", task.BizId}, {"depth", task.Depth}});
}

void LocalOutcome::Stored(chrome_action::model::result::DataStoreResultPtr result) {
  if (result) status_.ReceiveStoreResult(options_.tag, std::move(result));
}

void LocalOutcome::KeepExtractedRows() {
  // Only groups stored after this call are kept, and a second call starts again with an empty set.
  std::lock_guard lock(storeMu_);
  extractedRows_ = std::make_unique<dal::excel::impl::ServiceImpl>();
}

// Runs inside a store job with `storeMu_` held. Reports each table's rejected rows as an error and
// as a failed store result.
void LocalOutcome::reportRowsWithoutUniq(const DataStoreParam& param) {
  auto result = chrome_action::model::result::NewDataStoreResult();
  auto definition = findDefinition_(param.TaskId);
  // The kind is needed for the metrics alone: without a definition or a known store the rows are
  // still logged and reported.
  auto kind = definition.ok() ? StoreKindOf(definition.value->GetTaskConf()) : std::nullopt;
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
    if (kind) {
      client::metrics::Global().StoreRows(*kind, table).failed.Increment(static_cast<double>(rows));
    }
    client::StoreFailedLog().Error(err.message(), {{"tableName", table},
                                                   {"taskId", param.TaskId},
                                                   {"bizId", param.BizId}});
    status_.AppendTaskErr(options_.tag, param.Depth, param.TaskId, param.BizId, err);
    auto tr = chrome_action::model::result::NewTableStoreResult();
    // Three rejected rows give a Count and a NeedCreateCount of 3 with one failure text, so they
    // show as rows that should have been created.
    tr->Count = tr->NeedCreateCount = rows;
    tr->FailedCreateFieldArr.push_back(fmt::format("{} row(s) without a unique field value", rows));
    result->TableResultMap[table] = std::move(tr);
  }
  status_.ReceiveStoreResult(options_.tag, std::move(result));
}

// The caller holds `storeMu_`. Entries are stored one by one, and an entry that fails is reported
// without holding back the rest.
void LocalOutcome::storeGroup(GroupStoreParam& group) {
  for (auto& entry : group.TableRowExtras) {
    if (entry.TableRow.empty()) continue;
    const std::string bizIds = group.GetBizIds(entry.Key);
    const client::Fields fields{
        {"taskId", entry.TaskId}, {"depth", entry.Depth}, {"bizIds", bizIds}};
    auto service = findDefinition_(entry.TaskId);
    if (service.err) {
      status_.AppendTaskErr(options_.tag, entry.Depth, entry.TaskId, bizIds, service.err);
      client::Default().Error("[TaskPool.doGroupStore] chrome_action.GetService empty", fields);
      continue;
    }
    // Done before the store is tried, so rows are kept even when storing them then fails.
    if (extractedRows_) {
      for (const auto& [table, rows] : entry.TableRow) {
        if (rows.empty()) continue;
        extractedRows_->PutRow(table, CreateFields(service.value->GetTaskConf(), table), rows);
      }
    }
    Result<chrome_action::model::result::DataStoreResultPtr> r;
    // An exception leaving here would skip the Clear below, and entries already stored would go to
    // the store again with the next group.
    try {
      r = service.value->DataStore(entry.TableRow, entry.IndexArr, &stores_);
    } catch (...) {
      // A store that throws fails this entry only, like a store that answers an error.
      r = Error::Msg(utils::DescribeCurrentException());
    }
    if (r.err) {
      client::Default().Error(
          fmt::format("[TaskPool.doGroupStore] DataStore error:[{}]", r.err.message()), fields);
      status_.AppendTaskErr(options_.tag, entry.Depth, entry.TaskId, bizIds, r.err);
    }
    // A failed store may bring no result; an empty one stands in, so the status gets a result for
    // each entry that reached the store.
    if (!r.value) r.value = chrome_action::model::result::NewDataStoreResult();
    status_.ReceiveStoreResult(options_.tag, std::move(r.value));
  }
  // Failed entries are cleared too, so they are not tried again.
  group.Clear();
}

// ---- the end of the run ----

void LocalOutcome::Complete(const utils::ContextPtr& ctx) {
  // Waits without the lock, because the jobs need `storeMu_` to finish; waiting with it held would
  // deadlock.
  storeJobs_.Wait();
  {
    std::lock_guard lock(storeMu_);
    // Stores the last group, which never reached mergeRows, before the attachment is written, so
    // that its rows can be part of the file.
    if (!group_.TableRowExtras.empty()) storeGroup(group_);
    stores_.StoreAttachFile(options_.attachFileName, ctx);
    attachFullName_ = stores_.GetAttachFileName();
  }
  results_->SetAttachResult(options_.tag, attachFullName_);
  // Last, after the reports that storing the final group may have added.
  status_.Wait();
}

void LocalOutcome::Recycle() {
  // Both the owner and the destructor may call this; the second call does nothing.
  std::call_once(recycled_, [this] {
    // The pool stops first because its jobs use the members cleared below, which is done without
    // the lock. `results_` is gone afterwards, so Complete must not follow.
    storePool_.Stop();
    uniqValues_.clear();
    group_.Recycle();
    group_.Clear();
    stores_.Recycle();
    status_.Recycle();
    results_.reset();
  });
}

}  // namespace trawlmate::spider_engine::task::run

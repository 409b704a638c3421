/*
 * Turns batches of extracted rows into database writes or into content for the run's file writers.
 * DecodeAndCheck must run first, since it fills the table lookup that SaveOrUpdate uses to find
 * each table's fields. Each save goes through the batch table by table, counts rows in the metrics
 * and builds one result per table. The database store gathers errors and carries on with the next
 * table, while the file store hands rows to writers whose files are saved later by the run's
 * Dependencies.
 */
#include "spider_engine/chrome_action/component/data_store/impl/stores.h"

#include <fmt/ranges.h>

#include "client/log.h"
#include "client/metrics.h"
#include "spider_engine/chrome_action/component/family.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {

namespace impl {

namespace {

using client::metrics::StoreKind;
using model::result::DataStoreResultPtr;
using model::result::NewDataStoreResult;
using model::result::NewTableStoreResult;

// Adds to running counters, so it must be called once per table and batch; a second call for the
// same rows would count them twice.
void CountRows(StoreKind store, const std::string& table, int64_t created, int64_t updated,
               int64_t failed) {
  auto rows = client::metrics::Global().StoreRows(store, table);
  rows.created.Increment(static_cast<double>(created));
  rows.updated.Increment(static_cast<double>(updated));
  rows.failed.Increment(static_cast<double>(failed));
}

// File stores count rows by their table as well: a workbook per sheet, a text or EPUB book per
// part of the book (its overview and chapter tables).
StoreKind MetricKind(FileStore::Kind kind) {
  switch (kind) {
    case FileStore::Kind::Excel:
      return StoreKind::kExcel;
    case FileStore::Kind::Txt:
      return StoreKind::kTxt;
    case FileStore::Kind::Epub:
      return StoreKind::kEpub;
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return StoreKind::kExcel;
}

// Empties the caller's batch on every way out.
struct ClearOnExit {
  // A reference to the caller's map. The guard is declared first in each SaveOrUpdate, so it is
  // destroyed after the other locals and the rows stay usable until then.
  MultiRow& rows;
  ~ClearOnExit() { rows.clear(); }
};

}  // namespace

// Builds the name lookup from the decoded list. When decoding fails it returns before touching the
// lookup, which then still holds its former content.
template <typename Conf>
Error StoreBase<Conf>::DecodeAndCheck(const Value& paraMap, int64_t taskId) {
  Decoder d(paraMap);
  d.Field("tables", &Tables);
  if (Error err = FinishDecode(d, fmt::format("{}.DecodeAndCheckConf", name_), taskId)) return err;
  // Without this, a second decode would keep tables that the new configuration no longer names.
  tableMap.clear();
  for (const auto& t : Tables) tableMap[t.TableName] = t;
  return Error();
}

template <typename Conf>
std::map<std::string, std::string> StoreBase<Conf>::GetTableUniqField() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, t] : tableMap) out[name] = t.UniqField;
  return out;
}

// The member templates are defined in this source file, so both configurations must be
// instantiated here for other source files to link against them.
template class StoreBase<MysqlTableConf>;
template class StoreBase<TableConf>;

namespace {

// The result of rows of which nothing was stored: each counts under its table as a failed create
// (listed by its `uniqField` value when it has one), with `err` as the reason.
dal::specific_table::model::InsertOrUpdateRespPtr AllFailed(const std::vector<ValueMap>& rows,
                                                            const std::string& uniqField,
                                                            const Error& err) {
  // The count covers every row, but the key list only those that have the unique field: three rows
  // of which two have it give a count of 3 and two listed keys.
  auto failed = dal::specific_table::model::NewInsertOrUpdateResp();
  for (const ValueMap& row : rows) {
    if (auto key = row.find(uniqField); key != row.end()) {
      failed->FailedCreateFieldArr.push_back(key->second);
    }
  }
  failed->Count = failed->NeedCreateCount = static_cast<int64_t>(rows.size());
  failed->Errors.push_back(err.message());
  return failed;
}

}  // namespace

// Works through the tables independently, so one failing table doesn't keep the others from being
// stored. The returned error joins the messages of all failures, next to a result that still
// reports what succeeded.
Result<DataStoreResultPtr> StoreAsMysqlTable::SaveOrUpdate(MultiRow& multiRow, const std::vector<int>&,
                                                           Dependencies* d) const {
  ClearOnExit clearOnExit{multiRow};
  DataStoreResultPtr result = NewDataStoreResult();
  if (multiRow.empty()) return result;
  if (d == nullptr) return {std::move(result), Error::Msg("[StoreAsMysqlTable.SaveOrUpdate] no store dependencies")};
  if (Tables.empty()) {
    const char* msg = "[StoreAsMysqlTable.SaveOrUpdate] MysqlTableConf.Tables is empty";
    client::StoreFailedLog().Error(msg);
    return {std::move(result), Error::Msg(msg)};
  }

  std::vector<Error> errs;
  std::map<std::string, dal::specific_table::model::InsertOrUpdateRespPtr> responses;
  auto add = [&](const std::string& table, dal::specific_table::model::InsertOrUpdateRespPtr resp) {
    auto& acc = responses[table];
    if (!acc) {
      acc = std::move(resp);
    } else {
      acc->Merge(std::move(resp));
    }
  };
  for (auto& [table, rows] : multiRow) {
    if (rows.empty()) continue;
    auto conf = tableMap.find(table);
    if (conf == tableMap.end()) {
      // An unconfigured table has no field lists to write with, so all its rows count as failed
      // and the loop goes on.
      CountRows(StoreKind::kMysql, table, 0, 0, static_cast<int64_t>(rows.size()));
      client::StoreFailedLog().Error("[StoreAsMysqlTable.SaveOrUpdate] tableConf not exist", {{"tableName", table}});
      Error err = Error::Fmt("[StoreAsMysqlTable.SaveOrUpdate] tableConf:[{}] not exist", table);
      // No unique field is known without a configuration, hence the empty name.
      add(table, AllFailed(rows, "", err));
      errs.push_back(std::move(err));
      continue;
    }
    auto req = dal::specific_table::model::NewInsertOrUpdateReq();
    req->TableName = table;
    req->UpdateFields = conf->second.UpdateFields;
    req->CreateFields = conf->second.CreateFields;
    req->UniqField = conf->second.UniqField;
    // The rows move into the request, so the code below must read req->ValueArr; `rows` no longer
    // holds them.
    req->ValueArr = std::move(rows);
    // Fetched inside the loop, so the database is requested only once a configured table really
    // has rows.
    dal::specific_table::Service* db = d->GetSpecificTableService();
    auto resp = db != nullptr
                    ? db->InsertOrUpdate(req.get())
                    : Result<dal::specific_table::model::InsertOrUpdateRespPtr>(
                          Error::Msg("the run has no MySQL service"));
    if (resp.ok()) {
      // A successful call may still contain refused rows. With 6 created, 3 updated and 1 key in
      // the failed lists, the counters grow by 6, 3 and 1.
      CountRows(StoreKind::kMysql, table, resp.value->SuccessCreateCount,
                resp.value->SuccessUpdateCount,
                static_cast<int64_t>(resp.value->FailedCreateFieldArr.size() +
                                     resp.value->FailedUpdateFieldArr.size()));
    } else {
      // When the whole call fails there is no usable response to count from, so every row of the
      // request is counted as failed.
      CountRows(StoreKind::kMysql, table, 0, 0, static_cast<int64_t>(req->ValueArr.size()));
    }
    if (!resp.ok()) {
      client::StoreFailedLog().Error(
          fmt::format("[StoreAsMysqlTable.SaveOrUpdate] SpecificService.InsertOrUpdate error:[{}]", resp.err.message()),
          {{"tableName", table}});
      add(table, AllFailed(req->ValueArr, req->UniqField, resp.err));
      errs.push_back(std::move(resp.err));
      continue;
    }
    if (!resp.value->Errors.empty()) {
      // Rows the database refused: why, for the run's errors and not only for the log.
      errs.push_back(Error::Fmt("[StoreAsMysqlTable.SaveOrUpdate] table:[{}] rows not stored: {}",
                                table, fmt::join(resp.value->Errors, "; ")));
    }
    // Comes last because the move empties the response, which the metrics and the error text above
    // still read. Partly refused batches are added too, which keeps their successes in the result.
    add(table, std::move(resp.value));
  }

  for (auto& [table, resp] : responses) {
    auto tr = NewTableStoreResult();
    tr->mergeInsertOrUpdate(std::move(resp));
    result->TableResultMap[table] = std::move(tr);
  }
  if (errs.empty()) return result;
  std::string msg;
  // Each message ends with a newline, including the last.
  for (const auto& e : errs) msg += e.message() + "\n";
  return {std::move(result), Error::Msg(std::move(msg))};
}

// The name becomes the prefix of the decode and save messages, which tells the kinds apart
// although they share this code.
FileStore::FileStore(Kind kind)
    : StoreBase(kind == Kind::Excel ? "StoreAsExcel" : kind == Kind::Txt ? "StoreAsTxt" : "StoreAsEpub"),
      kind_(kind) {}

// Passes each configured table's rows to the writer for this kind. A table without configuration
// isn't written and produces no error, unlike in the database store; it shows up only in the
// counts.
Result<DataStoreResultPtr> FileStore::SaveOrUpdate(MultiRow& multiRow, const std::vector<int>& indexArr,
                                                   Dependencies* d) const {
  ClearOnExit clearOnExit{multiRow};
  DataStoreResultPtr result = NewDataStoreResult();
  if (multiRow.empty()) return result;
  if (d == nullptr) return {std::move(result), Error::Fmt("[{}.SaveOrUpdate] no store dependencies", name_)};
  if (Tables.empty()) {
    std::string msg = fmt::format("[{}.SaveOrUpdate] StoreAsExcel.Tables is empty", name_);
    client::StoreFailedLog().Error(msg);
    return {std::move(result), Error::Msg(std::move(msg))};
  }
  for (auto& [table, rows] : multiRow) {
    auto tr = NewTableStoreResult();
    tr->Count = tr->NeedCreateCount = static_cast<int64_t>(rows.size());
    if (auto conf = tableMap.find(table); conf != tableMap.end()) {
      const auto& fields = conf->second.CreateFields;
      switch (kind_) {
        // Only the book writers receive indexArr. The EPUB writer takes one row per call, so all
        // rows of a batch arrive with the same position.
        case Kind::Excel: d->GetExcelService()->PutRow(table, fields, rows); break;
        case Kind::Txt: d->GetTxtService()->Append(table, fields, rows, indexArr); break;
        case Kind::Epub:
          for (const auto& row : rows) d->GetEpubService()->Append(table, fields, row, indexArr);
          break;
      }
      // Means handed to the writer, not saved to disk: the calls above return nothing that is
      // checked here, and the file is written only at the end of the run.
      tr->SuccessCreateCount = static_cast<int64_t>(rows.size());
    }
    // The success count is set only for configured tables, so the difference reports the rows of
    // the others as failed.
    CountRows(MetricKind(kind_), table, tr->SuccessCreateCount, 0,
              tr->Count - tr->SuccessCreateCount);
    result->TableResultMap[table] = std::move(tr);
  }
  return result;
}

}  // namespace impl

Result<std::shared_ptr<Service>> GetService(std::string_view data_store_tag, const Value& conf,
                                            int64_t task_id) {
  // Built once and shared by all calls; each lookup runs a factory, so every rule gets its own
  // store with its own tables.
  static const Family<Service> kFamily(
      "data_store", "dataStoreTag",
      {
          {kStoreAsMysqlTable, [] { return std::make_shared<impl::StoreAsMysqlTable>(); }},
          {kStoreAsExcelTable, [] { return std::make_shared<impl::StoreAsExcel>(); }},
          {kStoreAsTxtTable, [] { return std::make_shared<impl::StoreAsTxt>(); }},
          {kStoreAsEpubTable, [] { return std::make_shared<impl::StoreAsEpub>(); }},
      });
  return kFamily.GetService(data_store_tag, conf, task_id);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store

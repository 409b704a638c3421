/*
 * Adds up store outcomes at two levels: database responses into one table's record, and table
 * records into a result keyed by table name. The table record's Add does the summing for both
 * Merge and Clone, so a new counter or list has to be handled there as well as in
 * mergeInsertOrUpdate and Reset. Null responses and null table results are skipped and contribute
 * nothing.
 */
#include "spider_engine/chrome_action/model/result/data_store_result.h"

#include "dal/specific_table/service.h"

namespace trawlmate::spider_engine::chrome_action::model::result {

void TableStoreResult::mergeInsertOrUpdate(dal::specific_table::model::InsertOrUpdateRespPtr resp) {
  if (!resp) return;
  Count += resp->Count;
  NeedCreateCount += resp->NeedCreateCount;
  SuccessCreateCount += resp->SuccessCreateCount;
  NeedUpdateCount += resp->NeedUpdateCount;
  SuccessUpdateCount += resp->SuccessUpdateCount;
  for (const Value& v : resp->FailedCreateFieldArr) {
    FailedCreateFieldArr.push_back(dal::specific_table::KeyText(v));
  }
  for (const Value& v : resp->FailedUpdateFieldArr) {
    FailedUpdateFieldArr.push_back(dal::specific_table::KeyText(v));
  }
  // Errors go through AddStoreError instead of being appended like the failed keys, which keeps
  // the list distinct and short however many responses are added.
  for (const auto& e : resp->Errors) dal::specific_table::model::AddStoreError(Errors, e);
}

void TableStoreResult::Add(const TableStoreResult& other) {
  Count += other.Count;
  NeedCreateCount += other.NeedCreateCount;
  SuccessCreateCount += other.SuccessCreateCount;
  NeedUpdateCount += other.NeedUpdateCount;
  SuccessUpdateCount += other.SuccessUpdateCount;
  FailedCreateFieldArr.insert(FailedCreateFieldArr.end(), other.FailedCreateFieldArr.begin(),
                              other.FailedCreateFieldArr.end());
  FailedUpdateFieldArr.insert(FailedUpdateFieldArr.end(), other.FailedUpdateFieldArr.begin(),
                              other.FailedUpdateFieldArr.end());
  for (const auto& e : other.Errors) dal::specific_table::model::AddStoreError(Errors, e);
}

void TableStoreResult::Reset() {
  Count = NeedCreateCount = SuccessCreateCount = NeedUpdateCount = SuccessUpdateCount = 0;
  FailedCreateFieldArr.clear();
  FailedUpdateFieldArr.clear();
  Errors.clear();
}

TableStoreResultPtr NewTableStoreResult() { return utils::pool::Take<TableStoreResult>(); }

void DataStoreResult::Merge(DataStoreResultPtr other) {
  if (!other) return;
  for (auto& [table, tr] : other->TableResultMap) {
    if (!tr) continue;
    // A table seen for the first time gets a null pointer here and needs a record before Add.
    auto& mine = TableResultMap[table];
    if (!mine) mine = NewTableStoreResult();
    mine->Add(*tr);
  }
}

DataStoreResultPtr DataStoreResult::Clone() const {
  DataStoreResultPtr copy = NewDataStoreResult();
  for (const auto& [table, tr] : TableResultMap) {
    if (!tr) continue;
    // Adding to a fresh, zeroed record copies the numbers and lists, so later changes to either
    // result leave the other alone.
    auto mine = NewTableStoreResult();
    mine->Add(*tr);
    copy->TableResultMap.emplace(table, std::move(mine));
  }
  return copy;
}

void DataStoreResult::Reset() { TableResultMap.clear(); }

DataStoreResultPtr NewDataStoreResult() { return utils::pool::Take<DataStoreResult>(); }

}  // namespace trawlmate::spider_engine::chrome_action::model::result

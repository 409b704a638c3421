// Store outcomes: per table, the rows considered, to create, created, to update and updated, with
// the unique values of the rows that failed. Records are pooled: take them with
// NewDataStoreResult / NewTableStoreResult; dropping the pointer resets them and keeps them for
// reuse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dal/specific_table/model/insert_or_update.h"
#include "utils/pool/reuse_pool.h"

namespace trawlmate::spider_engine::chrome_action::model::result {

struct TableStoreResult {
  int64_t Count = 0;
  int64_t NeedCreateCount = 0;
  int64_t SuccessCreateCount = 0;
  std::vector<std::string> FailedCreateFieldArr;
  int64_t NeedUpdateCount = 0;
  int64_t SuccessUpdateCount = 0;
  std::vector<std::string> FailedUpdateFieldArr;
  // Why rows failed: the database's texts (distinct, a few at most).
  std::vector<std::string> Errors;

  // Adds the counts of a MySQL response and its failed unique values as text; the response goes
  // back to its pool.
  void mergeInsertOrUpdate(dal::specific_table::model::InsertOrUpdateRespPtr resp);
  // Adds the counts and appends the lists of another table result.
  void Add(const TableStoreResult& other);
  void Reset();
};
using TableStoreResultPtr = utils::pool::Pooled<TableStoreResult>;
TableStoreResultPtr NewTableStoreResult();

struct DataStoreResult;
using DataStoreResultPtr = utils::pool::Pooled<DataStoreResult>;

struct DataStoreResult {
  std::map<std::string, TableStoreResultPtr> TableResultMap;

  // Adds `other` table by table (new tables start empty); `other` and its table results go back
  // to their pools. A null `other` changes nothing.
  void Merge(DataStoreResultPtr other);
  // A copy with table results of its own.
  DataStoreResultPtr Clone() const;
  void Reset();
};
DataStoreResultPtr NewDataStoreResult();

// Gives the result and its table results back to their pools.
inline void Recyle(DataStoreResultPtr result) { result.reset(); }

}  // namespace trawlmate::spider_engine::chrome_action::model::result

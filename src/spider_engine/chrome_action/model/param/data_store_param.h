// The records of the grouped store: the rows of one execution (`DataStoreParam`, pooled), one
// entry of a group (`TableRowExtra`) and the group being filled (`GroupStoreParam`).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/pool/reuse_pool.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::model::param {

// Table name to its rows; a row maps field names to values.
using TableRowMap = std::map<std::string, std::vector<ValueMap>>;

struct DataStoreParam {
  int64_t TaskId = 0;
  std::string BizId;
  int32_t Depth = 0;
  TableRowMap TableRow;
  std::map<std::string, std::string> TableUniqFieldMap;
  std::vector<int> IndexArr;
  // Per table, the rows that cannot be stored because they hold no value of the table's unique
  // field: those the extraction left out, and those DeqTableRow drops.
  std::map<std::string, int64_t> RowsWithoutUniq;

  // Drops the rows whose unique value this definition already passed to the store in the run.
  // `uniqFieldVMap` maps a table to the texts "<task id>:<unique value>" passed so far; for every
  // table of `TableUniqFieldMap`, rows without the unique field (counted in RowsWithoutUniq) and
  // rows already recorded are dropped and the kept ones are recorded. Tables without a unique
  // field keep all rows.
  void DeqTableRow(std::map<std::string, std::set<std::string>>& uniqFieldVMap);

  void Reset();
};
using DataStoreParamPtr = utils::pool::Pooled<DataStoreParam>;

// Takes a record from the reuse pool and fills it.
DataStoreParamPtr NewDataStoreParam(int64_t taskId, std::string bizId, int32_t depth, TableRowMap tableRow,
                                    std::map<std::string, std::string> tableUniqFieldMap,
                                    std::vector<int> indexArr);

struct TableRowExtra {
  int64_t TaskId = 0;
  std::string BizId;
  int32_t Depth = 0;
  std::string Key;  // task id and depth joined by "_"
  TableRowMap TableRow;
  std::vector<int> IndexArr;
};

struct GroupStoreParam {
  int Count = 0;
  std::map<std::string, std::vector<std::string>> BizIdsMap;
  std::vector<TableRowExtra> TableRowExtras;

  // Adds one entry from the parameter record, which goes back to its pool.
  void Merge(DataStoreParamPtr p);
  // The biz ids merged under `key`, joined with ",".
  std::string GetBizIds(const std::string& key) const;
  void Clear();
  void Recycle();
};

}  // namespace trawlmate::spider_engine::chrome_action::model::param

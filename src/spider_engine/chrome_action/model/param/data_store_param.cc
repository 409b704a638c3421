/*
 * Thins the rows of one execution and gathers them into a group. A record is filled from the pool,
 * DeqTableRow drops rows by checking them against a map the caller keeps between calls, and Merge
 * moves what is left into the group. Merge takes the rows out of the record, so thinning has to
 * come first.
 */
#include "spider_engine/chrome_action/model/param/data_store_param.h"

#include "utils/convert/convert.h"

namespace trawlmate::spider_engine::chrome_action::model::param {

void DataStoreParam::Reset() {
  TaskId = 0;
  BizId.clear();
  Depth = 0;
  TableRow.clear();
  TableUniqFieldMap.clear();
  IndexArr.clear();
  RowsWithoutUniq.clear();
}

void DataStoreParam::DeqTableRow(std::map<std::string, std::set<std::string>>& uniqFieldVMap) {
  const std::string prefix = std::to_string(TaskId) + ":";
  for (const auto& [table, uniqField] : TableUniqFieldMap) {
    auto rows = TableRow.find(table);
    if (rows == TableRow.end()) continue;
    // Taken by reference, so values recorded here stay in the caller's map and count against later
    // calls.
    std::set<std::string>& seen = uniqFieldVMap[table];
    std::vector<ValueMap> kept;
    for (auto& row : rows->second) {
      auto v = row.find(uniqField);
      if (v == row.end()) {
        ++RowsWithoutUniq[table];
        continue;
      }
      // The insert both tests and records, so a duplicate within the same batch is dropped too.
      // With TaskId 7 the value "a" is recorded as "7:a", which leaves task 8 free to pass its own
      // "a".
      if (seen.insert(prefix + utils::convert::ToAny<std::string>(v->second)).second) {
        kept.push_back(std::move(row));
      }
    }
    rows->second = std::move(kept);
  }
}

DataStoreParamPtr NewDataStoreParam(int64_t taskId, std::string bizId, int32_t depth, TableRowMap tableRow,
                                    std::map<std::string, std::string> tableUniqFieldMap,
                                    std::vector<int> indexArr) {
  auto p = utils::pool::Take<DataStoreParam>();
  p->TaskId = taskId;
  p->BizId = std::move(bizId);
  p->Depth = depth;
  p->TableRow = std::move(tableRow);
  p->TableUniqFieldMap = std::move(tableUniqFieldMap);
  p->IndexArr = std::move(indexArr);
  return p;
}

void GroupStoreParam::Merge(DataStoreParamPtr p) {
  if (!p) return;
  ++Count;
  std::string key = std::to_string(p->TaskId) + "_" + std::to_string(p->Depth);
  BizIdsMap[key].push_back(p->BizId);
  // The key can be moved because BizIdsMap has already copied it above; task 7 at depth 2 is filed
  // under "7_2" in both places.
  TableRowExtras.push_back(
      {p->TaskId, p->BizId, p->Depth, std::move(key), std::move(p->TableRow), std::move(p->IndexArr)});
}

std::string GroupStoreParam::GetBizIds(const std::string& key) const {
  auto it = BizIdsMap.find(key);
  if (it == BizIdsMap.end()) return "";
  std::string out;
  for (size_t i = 0; i < it->second.size(); ++i) {
    if (i) out += ',';
    out += it->second[i];
  }
  return out;
}

void GroupStoreParam::Clear() {
  Count = 0;
  BizIdsMap.clear();
  TableRowExtras.clear();
}

void GroupStoreParam::Recycle() {
  BizIdsMap.clear();
  for (auto& e : TableRowExtras) {
    e.TableRow.clear();
    e.IndexArr.clear();
  }
}

}  // namespace trawlmate::spider_engine::chrome_action::model::param

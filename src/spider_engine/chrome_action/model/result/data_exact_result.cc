/*
 * Collects what a page yields and folds it into rows to store and data to hand down. The Put
 * methods write field values, list rows and statistics; GetMutilRow then overlays the parent's
 * data, merges list rows by unique value, adds the field values to them and moves the results out.
 * The order of its steps matters, because the merging reads maps that the later moves empty.
 */
#include "spider_engine/chrome_action/model/result/data_exact_result.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/convert/convert.h"

namespace trawlmate::spider_engine::chrome_action::model::result {

namespace {

std::string_view TableOr(OptName table) { return table ? *table : kUndefinedTable; }

// Walks arrays and objects down to their leaves, and one infinite or NaN float fails the whole
// value. Integers, strings and nulls pass, since only floats can be non-finite.
bool AllFinite(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v) {
      if (!AllFinite(child)) return false;
    }
  }
  return true;
}

// Rows merged by the text form of their unique value, in order of first appearance.
struct MergedRows {
  std::vector<Row> rows;
  std::unordered_map<std::string, size_t> index;
};

}  // namespace

// The table is left out because PutNotExistField already uses it as the map key.
std::string NotExistLabel(OptName module, std::string_view field) {
  if (module) return fmt::format("{}.{}", *module, field);
  return std::string(field);
}

// With no table given, module "list" and field "price" yield "未定义.list.price"; with table "goods"
// and no module the label is "goods.price".
std::string StatLabel(OptName table, OptName module, std::string_view field) {
  if (module) return fmt::format("{}.{}.{}", TableOr(table), *module, field);
  return fmt::format("{}.{}", TableOr(table), field);
}

DataExactResultPtr NewDataExactResult(const utils::context_map::ContextMap& /*context_map*/,
                                      std::shared_ptr<const TableFieldMap> parent_field_result,
                                      std::shared_ptr<const std::vector<TableRows>> parent_list_to_row) {
  auto r = utils::pool::ReusePool<DataExactResult>::Shared().Get();
  r->ParentFieldResultMap = std::move(parent_field_result);
  r->ParentListToRowArr = std::move(parent_list_to_row);
  return r;
}

void DataExactResult::PutFieldResult(const std::string& table, const std::string& key, Value value) {
  FieldResultMap[table][key] = std::move(value);
}

void DataExactResult::PutListResult(const std::string& table, const std::string& module,
                                    const RowList& rows) {
  std::string text = "null";
  if (!rows.empty()) {
    Value list = Value::array();
    for (const auto& row : rows) list.push_back(Value(row));
    // Returning before the assignment leaves an earlier value under this module in place.
    if (!AllFinite(list)) return;
    text = MarshalJson(list);
  }
  FieldResultMap[table][module] = std::move(text);
}

void DataExactResult::PutListToRowResult(const std::string& table, RowList rows) {
  TableRows entry;
  entry.emplace(table, std::move(rows));
  ListToRowArr.push_back(std::move(entry));
}

void DataExactResult::PutNotExistField(OptName table, OptName module, std::string_view field) {
  FieldNotExistMap[std::string(TableOr(table))].push_back(NotExistLabel(module, field));
}

void DataExactResult::PutValueCheckField(const std::string& check_type, OptName table,
                                         OptName module, std::string_view field) {
  ValueCheckMap[check_type].push_back(StatLabel(table, module, field));
}

void DataExactResult::PutOptimizeErrField(const std::string& optimize_type, OptName table,
                                          OptName module, std::string_view field,
                                          std::string err_text) {
  OptimizeErrMap[optimize_type][StatLabel(table, module, field)] = std::move(err_text);
}

MutilRowResult DataExactResult::GetMutilRow(const TableUniqFieldMap& table_uniq_field_map) {
  MutilRowResult out;

  // 1. The parent's values win over this page's values of the same field.
  if (ParentFieldResultMap) {
    for (const auto& [table, fields] : *ParentFieldResultMap) {
      // Indexing creates the table when this page found nothing for it, so the parent's values
      // still reach the stored rows and the sub-tasks.
      auto& mine = FieldResultMap[table];
      for (const auto& [field, value] : fields) mine[field] = value;
    }
  }
  // 2. The parent's list-to-rows entries follow this page's own.
  if (ParentListToRowArr) {
    // Copied, not moved, because the parent's list is shared. Going last also lets its columns
    // overwrite this page's when rows with the same unique value merge below.
    ListToRowArr.insert(ListToRowArr.end(), ParentListToRowArr->begin(), ParentListToRowArr->end());
  }

  // 3. Field values and merged list rows of the stored tables.
  std::map<std::string, ValueMap> store_field_map;
  std::map<std::string, MergedRows> store_list_to_row_map;
  for (const auto& [table, uniq_field] : table_uniq_field_map) {
    if (auto it = FieldResultMap.find(table); it != FieldResultMap.end()) {
      auto& dst = store_field_map[table];
      for (const auto& [field, value] : it->second) dst[field] = value;
    }
    for (const auto& entry : ListToRowArr) {
      auto rows_it = entry.find(table);
      if (rows_it == entry.end()) continue;
      for (const auto& row : rows_it->second) {
        auto uniq_it = row.find(uniq_field);
        if (uniq_it == row.end()) {
          ++out.rowsWithoutUniq[table];
          continue;
        }
        std::string uniq_value = utils::convert::ToAny<std::string>(uniq_it->second);
        auto& merged = store_list_to_row_map[table];
        // The index offered is the position the row takes if its value is new. Unique values "a",
        // "b", "a" get positions 0, 1 and again 0, so the third row folds into the first.
        auto [pos, inserted] = merged.index.emplace(uniq_value, merged.rows.size());
        if (inserted) merged.rows.emplace_back();
        Row& target = merged.rows[pos->second];
        // A column given twice keeps the later value, while columns present in just one of the
        // rows survive, so partial rows complete each other.
        for (const auto& [column, value] : row) target[column] = value;
      }
    }
  }

  // 4. Rows to store.
  for (const auto& [table, fields] : store_field_map) {
    auto merged_it = store_list_to_row_map.find(table);
    if (merged_it != store_list_to_row_map.end()) {
      for (auto& row : merged_it->second.rows) {
        // Page-level values are repeated on each merged row and replace a column of the same name.
        for (const auto& [field, value] : fields) row[field] = value;
      }
    } else {
      // Without list rows that carry a unique value, the field values alone form a single row.
      out.storeRowsResult[table].push_back(fields);
    }
  }
  for (auto& [table, merged] : store_list_to_row_map) {
    auto& dst = out.storeRowsResult[table];
    for (auto& row : merged.rows) dst.push_back(std::move(row));
  }

  // 5. List rows of tables this task does not store go down to the sub-tasks.
  for (const auto& entry : ListToRowArr) {
    for (const auto& [table, rows] : entry) {
      if (table_uniq_field_map.count(table) != 0) continue;
      TableRows one;
      one.emplace(table, rows);
      out.transferListRow.push_back(std::move(one));
    }
  }

  // 6. Every field value goes down, stored tables included.
  out.transferFieldMap = std::move(FieldResultMap);

  // 7. The statistics, then the record is emptied.
  out.fieldNotExistMap = std::move(FieldNotExistMap);
  out.valueCheckMap = std::move(ValueCheckMap);
  out.optimizeErrMap = std::move(OptimizeErrMap);
  // Moved-from maps have no guaranteed content, so they are cleared explicitly; this also lets go
  // of the parent's data.
  Reset();
  return out;
}

void DataExactResult::Reset() {
  FieldResultMap.clear();
  ParentFieldResultMap.reset();
  ListToRowArr.clear();
  ParentListToRowArr.reset();
  FieldNotExistMap.clear();
  ValueCheckMap.clear();
  OptimizeErrMap.clear();
}

}  // namespace trawlmate::spider_engine::chrome_action::model::result

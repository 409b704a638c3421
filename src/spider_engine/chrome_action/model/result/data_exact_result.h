// What the extraction steps of one task execution find on its page (`DataExactResult`), and the
// fold (`GetMutilRow`) that turns it, together with what the parent task handed down, into the
// rows to store, the data to hand to the sub-tasks and the page's statistics.
//
// One record belongs to one execution and is written by its page actions one after another, so
// it takes no lock. Records come from a reuse pool: `NewDataExactResult` takes one, and dropping
// the pointer gives it back cleared. The parent's data are shared read-only with the parent's
// other children and never modified here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context_map/context_map.h"
#include "utils/pool/reuse_pool.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::model::result {

// A row: column name -> value.
using Row = ValueMap;
using RowList = std::vector<Row>;
// Table rows: table name -> rows.
using TableRows = std::map<std::string, RowList>;
// Single values by table: table name -> (field name -> value).
using TableFieldMap = std::map<std::string, ValueMap>;
// Statistics: key (table name or check type) -> field labels.
using LabelListMap = std::map<std::string, std::vector<std::string>>;
// Statistics: optimizer type -> (field label -> error text).
using LabelErrMap = std::map<std::string, std::map<std::string, std::string>>;
// Table name -> its unique field, for the tables a task stores.
using TableUniqFieldMap = std::map<std::string, std::string>;

// Recorded in place of an absent table name.
inline constexpr const char* kUndefinedTable = "未定义";

using OptName = std::optional<std::string_view>;

// The six results of `GetMutilRow`.
struct MutilRowResult {
  TableRows storeRowsResult;
  // Per stored table, the list rows left out because they hold no value of its unique field.
  std::map<std::string, int64_t> rowsWithoutUniq;
  TableFieldMap transferFieldMap;
  std::vector<TableRows> transferListRow;
  LabelListMap fieldNotExistMap;
  LabelListMap valueCheckMap;
  LabelErrMap optimizeErrMap;
};

class DataExactResult {
 public:
  TableFieldMap FieldResultMap;
  std::shared_ptr<const TableFieldMap> ParentFieldResultMap;
  std::vector<TableRows> ListToRowArr;
  std::shared_ptr<const std::vector<TableRows>> ParentListToRowArr;
  LabelListMap FieldNotExistMap;
  LabelListMap ValueCheckMap;
  LabelErrMap OptimizeErrMap;

  // Sets `key` of the table's values; a second write replaces the value.
  void PutFieldResult(const std::string& table, const std::string& key, Value value);
  // Records the rows as compact JSON text under the module name ("null" for no rows). Rows that
  // JSON cannot represent (a non-finite number) record nothing.
  void PutListResult(const std::string& table, const std::string& module, const RowList& rows);
  // Appends {table: rows} as one list-to-rows entry.
  void PutListToRowResult(const std::string& table, RowList rows);
  void PutNotExistField(OptName table, OptName module, std::string_view field);
  void PutValueCheckField(const std::string& check_type, OptName table, OptName module,
                          std::string_view field);
  void PutOptimizeErrField(const std::string& optimize_type, OptName table, OptName module,
                           std::string_view field, std::string err_text);

  // Folds in the parent's data and builds the six results; leaves the record empty. Call once,
  // when the page is done, then drop the record.
  MutilRowResult GetMutilRow(const TableUniqFieldMap& table_uniq_field_map);

  // Empties every field (called when the record goes back to the pool).
  void Reset();
};

using DataExactResultPtr = utils::pool::ReusePool<DataExactResult>::Ptr;

// Takes a cleared record from the pool and sets the parent references. The context map is
// accepted for the callers' convenience and not used.
DataExactResultPtr NewDataExactResult(const utils::context_map::ContextMap& context_map,
                                      std::shared_ptr<const TableFieldMap> parent_field_result,
                                      std::shared_ptr<const std::vector<TableRows>> parent_list_to_row);

// Labels of the statistics maps.
std::string NotExistLabel(OptName module, std::string_view field);
std::string StatLabel(OptName table, OptName module, std::string_view field);

}  // namespace trawlmate::spider_engine::chrome_action::model::result

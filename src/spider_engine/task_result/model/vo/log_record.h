// The per-run log records the dashboard lists: failed store ids, missing fields, value-check hits,
// optimizer errors and task errors, with their JSON objects. A list without entries writes as
// null, as a list that never got one.
#pragma once

#include <string>
#include <vector>

#include "utils/errors/spider_error.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::vo {

struct FailedStoreId {
  std::string TableName;
  std::string FailedCreateIds;  // every id followed by ", "
  std::string FailedUpdateIds;
  std::string Errors;  // why: the database's texts, joined by "; " (empty: not known)
};

struct TableFieldNotExistLog {
  std::string Table;   // "表:<table>, 不存在字段:"
  std::string Fields;  // field labels joined by ", "
};

struct FieldNotExistLog {
  std::string TaskTag;
  std::vector<TableFieldNotExistLog> TableFields;
};

struct CheckerField {
  std::string Checker;  // value-check type key
  std::string Fields;   // field labels joined by ", "
};

struct ValueCheckLog {
  std::string TaskTag;
  std::vector<CheckerField> CheckerResults;
};

struct OptimizeErrField {
  std::string TagField;  // "加工器[<type key>]_字段[<field label>]"
  std::string Msg;
};

struct OptimizeErrLog {
  std::string Title;  // the task text of the delta
  std::vector<OptimizeErrField> TagFields;
};

// An empty id list gives an empty text.
FailedStoreId NewFailedStoreId(const std::string& tableName,
                               const std::vector<std::string>& failedCreateIds,
                               const std::vector<std::string>& failedUpdateIds,
                               const std::vector<std::string>& errors = {});
TableFieldNotExistLog NewTableFieldNotExistLog(const std::string& table,
                                               const std::vector<std::string>& fieldLabels);
CheckerField NewCheckerField(const std::string& checker,
                             const std::vector<std::string>& fieldLabels);
OptimizeErrField NewOptimizeErrField(const std::string& optimizer, const std::string& fieldLabel,
                                     const std::string& msg);

Value ToValue(const FailedStoreId& log);
Value ToValue(const TableFieldNotExistLog& log);
Value ToValue(const FieldNotExistLog& log);
Value ToValue(const CheckerField& log);
Value ToValue(const ValueCheckLog& log);
Value ToValue(const OptimizeErrField& log);
Value ToValue(const OptimizeErrLog& log);
Value ToValue(const utils::errors::SpiderError& err);
inline Value ToValue(const std::string& text) { return text; }

// The entries as a JSON list of their objects; null when there are none.
template <typename It>
Value ListValue(It first, It last) {
  if (first == last) return nullptr;
  Value out = Value::array();
  for (; first != last; ++first) out.push_back(ToValue(*first));
  return out;
}
template <typename T>
Value ListValue(const std::vector<T>& list) {
  return ListValue(list.begin(), list.end());
}

}  // namespace trawlmate::spider_engine::task_result::model::vo

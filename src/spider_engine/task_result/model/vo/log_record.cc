/*
 * Builds the log records from raw labels, ids and messages, and writes them as JSON objects. The
 * New... functions flatten lists into display text up front, so the JSON side mostly copies
 * strings. Records that hold nested records go through ListValue, which calls the ToValue overload
 * of each entry.
 */
#include "spider_engine/task_result/model/vo/log_record.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace trawlmate::spider_engine::task_result::model::vo {

namespace {

// Every id followed by ", ", so that a text with ids ends with ", ".
std::string EachFollowedByComma(const std::vector<std::string>& ids) {
  // Ids "a" and "b" give "a, b, ", and an empty list gives "".
  std::string out;
  for (const auto& id : ids) {
    out += id;
    out += ", ";
  }
  return out;
}

std::string JoinLabels(const std::vector<std::string>& labels) {
  // Unlike the id text, this has no trailing separator: "a" and "b" give "a, b".
  return fmt::format("{}", fmt::join(labels, ", "));
}

}  // namespace

FailedStoreId NewFailedStoreId(const std::string& tableName,
                               const std::vector<std::string>& failedCreateIds,
                               const std::vector<std::string>& failedUpdateIds,
                               const std::vector<std::string>& errors) {
  // The values fill FailedStoreId by position. Create and update ids are both strings, so swapping
  // them would still compile but show them under the wrong heading.
  return {tableName, EachFollowedByComma(failedCreateIds), EachFollowedByComma(failedUpdateIds),
          fmt::format("{}", fmt::join(errors, "; "))};
}

TableFieldNotExistLog NewTableFieldNotExistLog(const std::string& table,
                                               const std::vector<std::string>& fieldLabels) {
  return {fmt::format("表:{}, 不存在字段:", table), JoinLabels(fieldLabels)};
}

CheckerField NewCheckerField(const std::string& checker,
                             const std::vector<std::string>& fieldLabels) {
  return {checker, JoinLabels(fieldLabels)};
}

OptimizeErrField NewOptimizeErrField(const std::string& optimizer, const std::string& fieldLabel,
                                     const std::string& msg) {
  // Optimizer "trim" on field "price" gives "加工器[trim]_字段[price]"; the message is kept as it came.
  return {fmt::format("加工器[{}]_字段[{}]", optimizer, fieldLabel), msg};
}

Value ToValue(const FailedStoreId& log) {
  Value out = Value::object({{"table_name", log.TableName},
                             {"failed_create_ids", log.FailedCreateIds},
                             {"failed_update_ids", log.FailedUpdateIds}});
  // The key is left out altogether when no reason is known, so a reader must treat "errors" as
  // optional.
  if (!log.Errors.empty()) out["errors"] = log.Errors;
  return out;
}

Value ToValue(const TableFieldNotExistLog& log) {
  return Value::object({{"table", log.Table}, {"fields", log.Fields}});
}

Value ToValue(const FieldNotExistLog& log) {
  // A record with no table entries writes "table_fields" as null, not as an empty list.
  return Value::object({{"task_tag", log.TaskTag}, {"table_fields", ListValue(log.TableFields)}});
}

Value ToValue(const CheckerField& log) {
  return Value::object({{"checker", log.Checker}, {"fields", log.Fields}});
}

Value ToValue(const ValueCheckLog& log) {
  return Value::object(
      {{"task_tag", log.TaskTag}, {"checker_results", ListValue(log.CheckerResults)}});
}

Value ToValue(const OptimizeErrField& log) {
  return Value::object({{"tag_field", log.TagField}, {"msg", log.Msg}});
}

Value ToValue(const OptimizeErrLog& log) {
  // Title goes out under "task_tag", the same key the missing-field and value-check records use
  // for their task text.
  return Value::object({{"task_tag", log.Title}, {"tag_fields", ListValue(log.TagFields)}});
}

Value ToValue(const utils::errors::SpiderError& err) {
  return Value::object({{"task_id", err.TaskId},
                        {"depth", err.Depth},
                        {"biz_id", err.BizId},
                        {"err_msg", err.ErrMsg}});
}

}  // namespace trawlmate::spider_engine::task_result::model::vo

/*
 * Reads a list from the page, building one row per index, and hands the rows to the component's
 * own way of storing them. The base class owns the shared decoding, the closure and the loop,
 * while the derived classes supply the name, the row mode and Record. In Run each property goes
 * through an optional existence check, evaluation and the value pipeline before it becomes a
 * sub-task, a downloaded file or a cell. Rows stay local until Record, so an early return stores
 * no list, but sub-tasks already offered and statistics already recorded are not taken back.
 */
#include <fmt/format.h>

#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/impl/components.h"
#include "spider_engine/chrome_action/component/data_exact/impl/download_bridge.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"
#include "spider_engine/chrome_action/component/family.h"
#include "utils/convert/convert.h"
#include "utils/decode/key_audit.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace list_organize = plugin::list_organize;

// FinishDecode runs in here, so a derived class must register its own keys on the decoder before
// calling this. The caller also chooses the key that holds the property rules, "properties" or
// "fields".
Error ListExactBase::DecodeCommon(Decoder& d, const char* properties_key, int64_t task_id) {
  d.Field("length_key", &LengthKey)
      .Field("start_index", &StartIndex)
      .Field(properties_key, &Properties);
  Error err = FinishDecode(d, fmt::format("{}.DecodeAndCheckConf", Name()), task_id,
                           DecodeReturns::kLoggedLine);
  if (err) return err;
  if (LengthKey.empty()) {
    return ConfCheckFail(
        fmt::format("[{}.DecodeAndCheckConf] CheckConf false, LengthKey:[{}]", Name(), LengthKey),
        task_id);
  }
  // Stops at the first rule without a selector, whereas SubNodeCheck gathers the errors of all
  // properties.
  for (const auto& p : Properties) {
    if (Error err = CheckSelKey(p, Name(), task_id)) return err;
  }
  return Error();
}

Error ListExactConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("table_name", &TableName)
      .Field("module_name", &ModuleName)
      .Field("list_organize", &ListOrganize);
  return DecodeCommon(d, "properties", task_id);
}

Error ListToRowExactConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  std::string table;
  d.Field("table_name", &table);
  Error err = DecodeCommon(d, "fields", task_id);
  // This sets the optional even when the name is empty, which is why this component's Record tests
  // for empty text and not just for nullopt.
  TableName = std::move(table);
  return err;
}

std::vector<Error> ListExactConf::SubNodeCheck(int64_t task_id) const {
  std::vector<Error> errs;
  if (!ListOrganize.empty()) {
    KeyAudit::Scope scope("list_organize");
    KeyAudit::Record("", Value(ListOrganize), {"type"});
    if (auto it = ListOrganize.find("type"); it != ListOrganize.end()) {
      if (!it->second.is_string()) {
        errs.push_back(Error::Msg(
            "[ListExactConf.SubNodeCheck] ListOrganize key:[type] value is not string type"));
      } else if (it->second.get_ref<const std::string&>().empty()) {
        errs.push_back(
            Error::Msg("[ListExactConf.SubNodeCheck] ListOrganize key:[type] value is empty"));
      } else if (auto s = list_organize::GetService(it->second.get_ref<const std::string&>(),
                                                    Value(ListOrganize), task_id);
                 s.err) {
        errs.push_back(s.err);
      }
    }
  }
  for (const auto& p : Properties)
    CheckFieldNodes(p, "[ListExactConf.SubNodeCheck]", task_id, &errs);
  return errs;
}

std::vector<Error> ListToRowExactConf::SubNodeCheck(int64_t task_id) const {
  std::vector<Error> errs;
  for (const auto& p : Properties)
    CheckFieldNodes(p, "[ListToRowExactConf.SubNodeCheck]", task_id, &errs);
  return errs;
}

std::vector<int64_t> ListExactBase::GetSubTaskIds(int64_t) const {
  std::vector<int64_t> ids;
  for (const auto& p : Properties) {
    // Ids follow the property order, and an id appears twice if two properties name the same task.
    if (p.SubTask) ids.push_back(p.SubTask->TaskId);
  }
  return ids;
}

// The component lives as long as the definition that holds it, longer than any of its actions.
browser::Action ListExactBase::DataExact(result::DataExactResult* exact_result,
                                         result::SubTaskDeqResult* sub_task_deq,
                                         std::vector<result::SubTaskResult>* sub_task_results,
                                         const cm::ContextMap& context_map) const {
  // Run executes later than this call, so the context map is captured by value, while the result
  // pointers still refer to the caller's objects.
  return
      [this, exact_result, sub_task_deq, sub_task_results, context_map](browser::BrowserTab& tab) {
        return Run(tab, exact_result, sub_task_deq, sub_task_results, context_map);
      };
}

Error ListExactBase::Run(browser::BrowserTab& tab, result::DataExactResult* exact_result,
                         result::SubTaskDeqResult* sub_task_deq,
                         std::vector<result::SubTaskResult>* sub_task_results,
                         const cm::ContextMap& context_map) const {
  const std::string name = Name();
  int64_t length = 0;
  if (Error err = browser::Evaluate(tab, LengthKey, &length)) {
    LogError(context_map, fmt::format("[{}.DataExact] EvaluateAsDevTools lenthKey:[{}] error:[{}]",
                                      name, LengthKey, err.message()));
    return err;
  }
  int64_t start = 0;
  if (StartIndex) {
    if (Error err = browser::Evaluate(tab, *StartIndex, &start)) {
      LogError(context_map,
               fmt::format("[{}.DataExact] EvaluateAsDevTools StartIndex:[{}] error:[{}]", name,
                           *StartIndex, err.message()));
      return err;
    }
  }
  const bool to_row = ToRow();
  // The cast is valid only as long as ListExactConf is the sole class whose ToRow() is false;
  // another derived class returning false would make it undefined behaviour. In row mode the
  // pointer is null, so each use must test to_row first.
  const std::string* module =
      to_row ? nullptr : &static_cast<const ListExactConf*>(this)->ModuleName;
  const result::OptName module_name = module ? result::OptName(*module) : std::nullopt;
  const std::string table_text = TableName.value_or("");
  const std::string download_prefix = fmt::format("[{}.DataExact]", name);

  result::RowList rows;
  // The length is an exclusive end index: start 1 and length 4 read indexes 1, 2 and 3.
  for (int64_t i = start; i < length; ++i) {
    result::Row row;
    for (const auto& p : Properties) {
      // In row mode the label carries the index, so field "price" at index 2 is reported as
      // "price:2". The row itself is still keyed by the plain field name.
      const std::string label = to_row ? fmt::format("{}:{}", p.FieldName, i) : p.FieldName;
      if (p.CheckKey) {
        std::string check = ReplaceIndex(*p.CheckKey, i);
        bool exists = false;
        if (Error err = browser::Evaluate(tab, check, &exists)) {
          LogError(context_map,
                   fmt::format("[{}] EvaluateAsDevTools fieldName:[{}] checkKey:[{}] error:[{}]",
                               name, p.FieldName, check, err.message()));
          // A check that cannot be evaluated skips this property without recording it as missing,
          // because its absence was not established.
          continue;
        }
        if (!exists) {
          LogFieldNotExist(context_map, table_text,
                           to_row ? label : fmt::format("{}.{}", *module, p.FieldName));
          exact_result->PutNotExistField(TableName, module_name, label);
          continue;
        }
      }
      std::string sel = ReplaceIndex(p.SelKey, i);
      Value raw;
      Error eval_err;
      // Row mode keeps the JSON type of the page's value, with numbers as doubles; list mode
      // decodes it straight into text.
      if (to_row) {
        auto r = EvaluateAny(tab, sel);
        eval_err = r.err;
        raw = std::move(r.value);
      } else {
        std::string text;
        eval_err = browser::Evaluate(tab, sel, &text);
        raw = std::move(text);
      }
      if (eval_err) {
        std::string msg = fmt::format("[{}] EvaluateAsDevTools fieldName:[{}] sel:[{}] error:[{}]",
                                      name, label, sel, eval_err.message());
        LogError(context_map, msg);
        // One value that cannot be evaluated ends the whole run, and the rows built so far are
        // lost with it.
        return Error::Msg(std::move(msg));
      }
      auto piped = RunValuePipeline(tab.BrowserTabCtx(), p, raw, {TableName, module_name, label},
                                    exact_result, context_map);
      if (piped.err) return piped.err;
      if (!piped.value) return Error();  // an optimizer failed: the whole list is dropped
      Value& value = *piped.value;
      // Null makes no cell, no sub-task and no download. In list mode the raw value is text, so a
      // null can only come from an optimizer.
      if (value.is_null()) continue;
      // The three outcomes exclude each other: a property with a sub-task puts nothing in the row,
      // even if it also has a download rule. A list made only of such properties therefore ends
      // with no rows.
      if (p.SubTask) {
        OfferSubTask(*p.SubTask, value, context_map, sub_task_deq, sub_task_results);
      } else if (p.FileDownload.empty()) {
        row[p.FieldName] = std::move(value);
      } else if (auto stored = DownloadValue(tab, p, value, download_prefix, context_map)) {
        row[p.FieldName] = std::move(*stored);
      }
    }
    // Indexes that gave no cells leave no gap, so a row's position need not equal its page index.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  // Record is called even when there are no rows, so each component decides what an empty list
  // means.
  return Record(exact_result, rows, cm::GetTaskId(context_map));
}

Error ListExactConf::Record(result::DataExactResult* exact_result, const result::RowList& rows,
                            int64_t task_id) const {
  // A list without a table can still be useful for its sub-tasks, which were offered during the
  // loop.
  if (!TableName) return Error();
  if (ListOrganize.empty()) {
    exact_result->PutListResult(*TableName, ModuleName, rows);
    return Error();
  }
  auto it = ListOrganize.find("type");
  if (it == ListOrganize.end()) return Error();
  auto organizer = list_organize::GetService(utils::convert::ToAny<std::string>(it->second),
                                             Value(ListOrganize), task_id);
  if (organizer.err) return organizer.err;
  // An organizer turns the rows into named columns, each stored as a single field of the table, so
  // the module name plays no part here.
  for (auto& [column, value] : organizer.value->Organize(rows)) {
    exact_result->PutFieldResult(*TableName, column, value);
  }
  return Error();
}

Error ListToRowExactConf::Record(result::DataExactResult* exact_result, const result::RowList& rows,
                                 int64_t) const {
  // Covers both an unset and an empty table name.
  if (TableName.value_or("").empty()) return Error();
  exact_result->PutListToRowResult(*TableName, rows);
  return Error();
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

/*
 * Extracts one value from the tab's page and records it under its field name. Loading decodes the
 * rule and table name from one decoder and rejects a rule without a selector, while plugin
 * settings are checked separately. DataExact only builds a closure; Run does the work once the
 * action receives a tab: existence check, evaluation, value pipeline, then sub-task offer and
 * storing. The result objects are shared through plain pointers, so they must outlive the action.
 */
#include <fmt/format.h>

#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/impl/components.h"
#include "spider_engine/chrome_action/component/data_exact/impl/download_bridge.h"
#include "spider_engine/chrome_action/component/family.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

Error FieldExactConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  Field.Decode(d);
  d.Field("table_name", &TableName);
  if (Error err = FinishDecode(d, "FieldExactConf.DecodeAndCheckConf", task_id,
                               DecodeReturns::kLoggedLine)) {
    return err;
  }
  return CheckSelKey(Field, "FieldExactConf", task_id);
}

std::vector<Error> FieldExactConf::SubNodeCheck(int64_t task_id) const {
  std::vector<Error> errs;
  CheckFieldNodes(Field, "[FieldExactConf.SubNodeCheck]", task_id, &errs);
  return errs;
}

std::vector<int64_t> FieldExactConf::GetSubTaskIds(int64_t) const {
  if (Field.SubTask) return {Field.SubTask->TaskId};
  return {};
}

// The component lives as long as the definition that holds it, longer than any of its actions.
browser::Action FieldExactConf::DataExact(result::DataExactResult* exact_result,
                                          result::SubTaskDeqResult* sub_task_deq,
                                          std::vector<result::SubTaskResult>* sub_task_results,
                                          const cm::ContextMap& context_map) const {
  // The context map is captured by value because the caller's reference may be gone when the
  // action runs.
  return
      [this, exact_result, sub_task_deq, sub_task_results, context_map](browser::BrowserTab& tab) {
        return Run(tab, exact_result, sub_task_deq, sub_task_results, context_map);
      };
}

Error FieldExactConf::Run(browser::BrowserTab& tab, result::DataExactResult* exact_result,
                          result::SubTaskDeqResult* sub_task_deq,
                          std::vector<result::SubTaskResult>* sub_task_results,
                          const cm::ContextMap& context_map) const {
  const std::string& name = Field.FieldName;
  // A missing value is a normal outcome that ends the action without an error, whereas a check
  // expression that cannot be evaluated fails it.
  if (Field.CheckKey) {
    bool exists = false;
    if (Error err = browser::Evaluate(tab, *Field.CheckKey, &exists)) {
      LogError(context_map,
               fmt::format("[FieldExactConf.DataExact] EvaluateAsDevTools fieldName:[{}] "
                           "checkKey:[{}] error:[{}]",
                           name, *Field.CheckKey, err.message()));
      return err;
    }
    if (!exists) {
      LogFieldNotExist(context_map, TableName.value_or(""), name);
      // The module is nullopt because a single field belongs to a table directly, not to a list
      // module.
      exact_result->PutNotExistField(TableName, std::nullopt, name);
      return Error();
    }
  }
  auto raw = EvaluateAny(tab, Field.SelKey);
  if (raw.err) {
    LogError(context_map,
             fmt::format("[FieldExactConf.DataExact] EvaluateAsDevTools fieldName:[{}] sel:[{}] "
                         "error:[{}]",
                         name, Field.SelKey, raw.err.message()));
    return raw.err;
  }
  auto piped = RunValuePipeline(tab.BrowserTabCtx(), Field, raw.value,
                                {TableName, std::nullopt, name}, exact_result, context_map);
  if (piped.err) return piped.err;
  if (!piped.value) return Error();
  const Value& value = *piped.value;

  // The offer comes before the table test, so a rule without a table can still feed a sub-task.
  // With a table, the same value is both offered and stored.
  if (Field.SubTask)
    OfferSubTask(*Field.SubTask, value, context_map, sub_task_deq, sub_task_results);
  if (!TableName) return Error();
  if (Field.FileDownload.empty()) {
    exact_result->PutFieldResult(*TableName, name, value);
    return Error();
  }
  // A failed download only leaves the field unstored; the action still ends without an error.
  if (auto stored = DownloadValue(tab, Field, value, "[FieldExactConf.DataExact]", context_map)) {
    exact_result->PutFieldResult(*TableName, name, std::move(*stored));
  }
  return Error();
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

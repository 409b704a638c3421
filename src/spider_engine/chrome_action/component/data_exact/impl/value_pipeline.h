// The path of one extracted value, shared by the five extraction components: the per-property
// configuration and its nested checks run at load, the evaluation and log helpers, and the value
// pipeline (value checks, then optimizers) run for every extracted value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/decode/decoder.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace result = model::result;
namespace cm = utils::context_map;

// One extracted value's rule: the "field" step itself, or one property of a list item.
struct FieldConf {
  std::string SelKey;
  std::optional<std::string> CheckKey;
  std::string FieldName;
  std::vector<ValueMap> ValueChecks;
  std::vector<ValueMap> Optimizers;
  std::optional<model::conf::SubTaskConf> SubTask;
  ValueMap FileDownload;
  std::string Path;  // where the rule sits in its step ("properties[1]"; empty for a "field" step)

  void Decode(Decoder& d);
};

// The fault of a rule without "sel_key" (nothing would ever be read), or fine. `where` names the
// component ("FieldExactConf").
Error CheckSelKey(const FieldConf& f, std::string_view where, int64_t task_id);

// The nested checks of one value rule; every error is appended. `prefix` opens the value-check
// messages ("[FieldExactConf.SubNodeCheck]" and the like).
void CheckFieldNodes(const FieldConf& f, std::string_view prefix, int64_t task_id,
                     std::vector<Error>* errs);

// `text` with every "$index" replaced by the index in decimal.
std::string ReplaceIndex(std::string_view text, int64_t index);

// The *Evaluate* step into a JSON value: undefined and null become null.
Result<Value> EvaluateAny(browser::BrowserTab& tab, const std::string& expression);

// %v of a value in messages: text as it is, numbers in their short form, lists and maps spelled
// out.
std::string FormatV(const Value& v);

// The general log with the context map's fields.
void LogError(const cm::ContextMap& context_map, const std::string& msg);

// The "field not exist" line of the missing-field channel.
void LogFieldNotExist(const cm::ContextMap& context_map, std::string_view table,
                      std::string_view field);

// Where one value is recorded in the statistics.
struct ValueLabels {
  result::OptName table;
  result::OptName module;
  std::string label;
};

// Value checks then optimizers on one value. The result is the final value; nullopt (with no
// error) when an optimizer failed and the failure is recorded, so the caller drops what it built;
// an error ends the action.
Result<std::optional<Value>> RunValuePipeline(const utils::ContextPtr& ctx, const FieldConf& f,
                                              const Value& raw, const ValueLabels& labels,
                                              result::DataExactResult* exact_result,
                                              const cm::ContextMap& context_map);

// Offers the value's text form as a sub-task of the rule.
void OfferSubTask(const model::conf::SubTaskConf& st, const Value& value,
                  const cm::ContextMap& context_map, result::SubTaskDeqResult* deq,
                  std::vector<result::SubTaskResult>* results);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

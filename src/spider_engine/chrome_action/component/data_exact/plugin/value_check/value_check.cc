/*
 * Flags extracted values that contain a configured keyword. GetService builds the check and
 * decodes its settings, and DoValueCheck then runs on each value using only those stored settings.
 * A miss is silent, while a hit is logged and either just reported or returned with an error that
 * ends the subtask.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"

#include "client/log.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check {

namespace cm = utils::context_map;

Error CheckKeyword::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("keyword", &Keyword).Field("terminate", &Terminate);
  Error err = FinishDecode(d, "CheckKeyword.DecodeAndCheckConf", task_id, DecodeReturns::kLoggedLine);
  if (err) return err;
  if (Keyword.empty()) {
    // An empty keyword must be refused, because find("") matches at position 0 and every value
    // would count as a hit.
    return ConfCheckFail(fmt::format("[CheckKeyword.DecodeAndCheckConf] CheckConf false, Keyword:[{}]", Keyword),
                         task_id);
  }
  return Error();
}

Result<bool> CheckKeyword::DoValueCheck(const utils::ContextPtr&, const cm::ContextMap& context_map,
                                        const std::string& field_name, const std::string& input) const {
  if (input.find(Keyword) == std::string::npos) return false;
  client::Fields fields = ContextLogFields(context_map);
  fields.emplace_back("field", field_name);
  fields.emplace_back("inputValue", input);
  fields.emplace_back("keyword", Keyword);
  if (!Terminate) {
    client::ValueCheckLog().Info("[value_check:keyword] 命中关键词，仅计数", fields);
    return true;
  }
  client::ValueCheckLog().Info("[value_check:keyword] 命中关键词中断子任务", fields);
  // The hit flag and the error travel together here, so a caller that looks only at the flag would
  // miss the request to stop.
  return Result<bool>(true, Error::Of(ErrorKind::kValueCheckTerminate,
                                      fmt::format("{} 命中关键词中断子任务, field:[{}] keyword:[{}]",
                                                  kTerminateMark, field_name, Keyword)));
}

Result<ValueCheckServicePtr> GetService(std::string_view value_check_tag, const Value& conf, int64_t task_id) {
  // Built once, on the first call; the factory still makes a new check each time, so tasks don't
  // share a keyword.
  static const Family<ValueCheckService> kFamily(
      "value_check", "valueCheckTag", {{kKeyword, [] { return std::make_shared<CheckKeyword>(); }}});
  return kFamily.GetService(value_check_tag, conf, task_id);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check

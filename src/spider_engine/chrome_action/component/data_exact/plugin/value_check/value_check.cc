#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"

#include "client/log.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check {

namespace cm = utils::context_map;

Error CheckKeyword::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("keyword", &Keyword).Field("terminate", &Terminate);
  if (Error err = d.Finish()) {
    std::string msg = fmt::format("[CheckKeyword.DecodeAndCheckConf] Decode error[{}]", err.message());
    client::TaskConfCheckLog().Error(msg, {{"taskId", task_id}});
    return Error::Msg(std::move(msg));
  }
  if (Keyword.empty()) {
    std::string msg = fmt::format("[CheckKeyword.DecodeAndCheckConf] CheckConf false, Keyword:[{}]", Keyword);
    client::TaskConfCheckLog().Error(msg, {{"taskId", task_id}});
    return Error::Msg(std::move(msg));
  }
  return Error();
}

Result<bool> CheckKeyword::DoValueCheck(const utils::ContextPtr&, const cm::ContextMap& context_map,
                                        const std::string& field_name, const std::string& input) const {
  if (input.find(Keyword) == std::string::npos) return false;
  client::Fields fields = cm::GetFields(context_map);
  fields.emplace_back("field", field_name);
  fields.emplace_back("inputValue", input);
  fields.emplace_back("keyword", Keyword);
  if (!Terminate) {
    client::ValueCheckLog().Info("[value_check:keyword] 命中关键词，仅计数", fields);
    return true;
  }
  client::ValueCheckLog().Info("[value_check:keyword] 命中关键词中断子任务", fields);
  return Result<bool>(true, Error::Of(ErrorKind::kValueCheckTerminate,
                                      fmt::format("{} 命中关键词中断子任务, field:[{}] keyword:[{}]",
                                                  kTerminateMark, field_name, Keyword)));
}

Result<ValueCheckServicePtr> GetService(std::string_view value_check_tag, const Value& conf, int64_t task_id) {
  if (value_check_tag != kKeyword) {
    return Error::Fmt("value_check.GetService error, valueCheckTag:[{}] not configed", value_check_tag);
  }
  auto service = std::make_shared<CheckKeyword>();
  Error err = service->DecodeAndCheck(conf, task_id);
  return Result<ValueCheckServicePtr>(std::move(service), std::move(err));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check

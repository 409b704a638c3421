#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"

#include "client/log.h"
#include "utils/convert/convert.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize {

namespace {

Error LoadFail(int64_t task_id, std::string msg) {
  client::TaskConfCheckLog().Error(msg, {{"task_id", task_id}});
  return Error::Msg(std::move(msg));
}

}  // namespace

Error RowToColumn::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  ValueMap express;
  d.Field("input_field", &InputField)
      .Field("express_map", &express)
      .Field("output_field", &OutputField)
      .Field("default_output_field", &DefaultOutputField);
  Error err = d.Finish();
  ExpressMap.clear();
  for (const auto& [keyword, column] : express) {
    if (err) break;
    if (column.is_null()) {
      ExpressMap[keyword] = "";
    } else if (column.is_string()) {
      ExpressMap[keyword] = column.get<std::string>();
    } else {
      Value holder{{"express_map[" + keyword + "]", column}};
      std::string ignored;
      err = Decoder(holder).Field("express_map[" + keyword + "]", &ignored).Finish();
    }
  }
  if (err) return LoadFail(task_id, fmt::format("[RowToColumn.DecodeAndCheckConf] Decode error[{}]", err.message()));
  if (InputField.empty()) {
    return LoadFail(task_id, fmt::format("[RowToColumn.DecodeAndCheckConf] CheckConf false, InputField:[{}]", InputField));
  }
  return Error();
}

ValueMap RowToColumn::Organize(const std::vector<ValueMap>& rows) const {
  ValueMap result;
  for (const auto& row : rows) {
    std::string column;
    auto in = row.find(InputField);
    if (in != row.end()) {
      auto text = utils::convert::ToStringE(in->second);
      if (text.ok()) {
        column = DefaultOutputField;
        for (const auto& [keyword, target] : ExpressMap) {
          if (text.value.find(keyword) != std::string::npos) {
            column = target;
            break;
          }
        }
      }
    }
    auto out = row.find(OutputField);
    result[column] = out != row.end() ? out->second : Value();
  }
  return result;
}

Result<ListOrganizeServicePtr> GetService(std::string_view organize_tag, const Value& conf, int64_t task_id) {
  if (organize_tag != kRowToColumn) {
    client::Default().Error(fmt::format("list_organize.GetService error, organizeTag:[{}] not configed, taskId:[{}]",
                                        organize_tag, task_id));
    return Error::Fmt("list_organize.GetService error, organizeTag:[{}] not configed", organize_tag);
  }
  auto service = std::make_shared<RowToColumn>();
  Error err = service->DecodeAndCheck(conf, task_id);
  return Result<ListOrganizeServicePtr>(std::move(service), std::move(err));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize

/*
 * Folds a list of rows into one map of column names to values. GetService creates the organizer
 * and has DecodeAndCheck load its keyword table, which Organize then only reads.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"

#include "client/log.h"
#include "spider_engine/chrome_action/component/family.h"
#include "utils/convert/convert.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize {

Error RowToColumn::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  ValueMap express;
  // The table is read as raw values first, so that a null column can be accepted and turned into
  // an empty name below.
  d.Field("input_field", &InputField)
      .Field("express_map", &express)
      .Field("output_field", &OutputField)
      .Field("default_output_field", &DefaultOutputField);
  Error err = d.Finish();
  // Cleared so that decoding again does not keep keywords from an earlier configuration.
  ExpressMap.clear();
  for (const auto& [keyword, column] : express) {
    if (err) break;
    if (column.is_null()) {
      ExpressMap[keyword] = "";
    } else if (column.is_string()) {
      ExpressMap[keyword] = column.get<std::string>();
    } else {
      // A column that is neither text nor null is decoded as a string under a name such as
      // "express_map[size]", so the decoder words the type error and names the entry.
      Value holder{{"express_map[" + keyword + "]", column}};
      std::string ignored;
      err = Decoder(holder).Field("express_map[" + keyword + "]", &ignored).Finish();
    }
  }
  if (err) return ConfCheckFail(fmt::format("[RowToColumn.DecodeAndCheckConf] Decode error[{}]", err.message()), task_id);
  if (InputField.empty()) {
    return ConfCheckFail(fmt::format("[RowToColumn.DecodeAndCheckConf] CheckConf false, InputField:[{}]", InputField),
                         task_id);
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
          // Matching is by case-sensitive substring, and the map's order decides ties: with
          // keywords "M" and "MB", the text "12 MB" takes the column of "M". An empty keyword
          // sorts first and matches every text.
          if (text.value.find(keyword) != std::string::npos) {
            column = target;
            break;
          }
        }
      }
    }
    auto out = row.find(OutputField);
    // Assignment overwrites, so a later row without OutputField puts null over an earlier value in
    // the same column.
    result[column] = out != row.end() ? out->second : Value();
  }
  return result;
}

Result<ListOrganizeServicePtr> GetService(std::string_view organize_tag, const Value& conf, int64_t task_id) {
  // The extra callback logs an unknown tag together with the task id.
  static const Family<ListOrganizeService> kFamily(
      "list_organize", "organizeTag", {{kRowToColumn, [] { return std::make_shared<RowToColumn>(); }}},
      [](std::string_view tag, int64_t id) {
        client::Default().Error(
            fmt::format("list_organize.GetService error, organizeTag:[{}] not configed, taskId:[{}]", tag, id));
      });
  return kFamily.GetService(organize_tag, conf, task_id);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize

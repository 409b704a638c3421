/*
 * Takes pictures of page elements and records them as data URLs, either one element per action or
 * one per property for each index of a list. Settings are decoded and checked at load, and
 * DataExact returns a closure that later runs against a tab. The sub-task arguments stay unnamed
 * because pictures are not offered as sub-tasks. The closures share the caller's result object
 * through a plain pointer, so it must outlive them.
 */
#include <fmt/format.h>

#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/impl/components.h"
#include "spider_engine/chrome_action/component/data_exact/impl/screenshot.h"
#include "spider_engine/chrome_action/component/family.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

Error ImageShotConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sel_key", &SelKey)
      .Field("check_key", &CheckKey)
      .Field("field_name", &FieldName)
      .Field("table_name", &TableName);
  Error err =
      FinishDecode(d, "ImageShotConf.DecodeAndCheckConf", task_id, DecodeReturns::kLoggedLine);
  if (err) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(
        fmt::format("[ImageShotConf.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey),
        task_id);
  }
  return Error();
}

// The component lives as long as the definition that holds it, longer than any of its actions.
browser::Action ImageShotConf::DataExact(result::DataExactResult* exact_result,
                                         result::SubTaskDeqResult*,
                                         std::vector<result::SubTaskResult>*,
                                         const cm::ContextMap& context_map) const {
  return [this, exact_result, context_map](browser::BrowserTab& tab) -> Error {
    // The check runs before the picture because ShotElement waits for a visible element; an
    // element known to be absent is recorded at once instead of being waited for.
    if (CheckKey) {
      bool exists = false;
      if (Error err = browser::Evaluate(tab, *CheckKey, &exists)) {
        LogError(context_map,
                 fmt::format("[ImageShotConf.DataExact] EvaluateAsDevTools fieldName:[{}] "
                             "checkKey:[{}] error:[{}]",
                             FieldName, *CheckKey, err.message()));
        return err;
      }
      if (!exists) {
        LogFieldNotExist(context_map, TableName, FieldName);
        exact_result->PutNotExistField(TableName, std::nullopt, FieldName);
        return Error();
      }
    }
    auto png = ShotElement(tab, SelKey);
    if (png.err) {
      LogError(
          context_map,
          fmt::format("[ImageShotConf.DataExact] Screenshot fieldName:[{}] sel:[{}] error:[{}]",
                      FieldName, SelKey, png.err.message()));
      return png.err;
    }
    // The table name is a plain string here, not an optional one, so the picture is stored without
    // a test for a table.
    exact_result->PutFieldResult(TableName, FieldName, ImageDataUrl(png.value));
    return Error();
  };
}

Error ListImageShotConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("length_key", &LengthKey)
      .Field("start_index", &StartIndex)
      .Field("table_name", &TableName)
      .Field("module_name", &ModuleName)
      .Field("properties", &Properties);
  // This component's load failures go to the general log.
  Error err = FinishDecode(d, "ListImageShotConf.DecodeAndCheckConf", task_id,
                           DecodeReturns::kLoggedLine, client::Default());
  if (err) return err;
  // The length expression bounds the loop in DataExact, so a list without one is rejected at load.
  if (LengthKey.empty()) {
    return ConfCheckFail(
        fmt::format("[ListImageShotConf.DecodeAndCheckConf] CheckConf false, LengthKey:[{}]",
                    LengthKey),
        task_id, client::Default());
  }
  return Error();
}

browser::Action ListImageShotConf::DataExact(result::DataExactResult* exact_result,
                                             result::SubTaskDeqResult*,
                                             std::vector<result::SubTaskResult>*,
                                             const cm::ContextMap& context_map) const {
  // The closure keeps `this`, so the component must outlive each action built from it; the context
  // map is captured by value.
  return [this, exact_result, context_map](browser::BrowserTab& tab) -> Error {
    int64_t length = 0;
    // The length is read once, before any picture, so items the page adds during the run are not
    // visited.
    if (Error err = browser::Evaluate(tab, LengthKey, &length)) {
      LogError(
          context_map,
          fmt::format("[ListImageShotConf.DataExact] EvaluateAsDevTools lenthKey:[{}] error:[{}]",
                      LengthKey, err.message()));
      return err;
    }
    int64_t start = 0;
    // The start index is itself a page expression, not a number from the configuration; without it
    // the loop begins at 0.
    if (StartIndex) {
      if (Error err = browser::Evaluate(tab, *StartIndex, &start)) {
        LogError(context_map,
                 fmt::format(
                     "[ListImageShotConf.DataExact] EvaluateAsDevTools StartIndex:[{}] error:[{}]",
                     *StartIndex, err.message()));
        return err;
      }
    }
    result::RowList rows;
    // The length is an exclusive upper bound, not a number of items to take: start 2 and length 5
    // visit 2, 3 and 4. A start at or beyond the length gives no rows.
    for (int64_t i = start; i < length; ++i) {
      result::Row row;
      for (const auto& p : Properties) {
        if (p.CheckKey) {
          std::string check = ReplaceIndex(*p.CheckKey, i);
          bool exists = false;
          if (Error err = browser::Evaluate(tab, check, &exists)) {
            LogError(
                context_map,
                fmt::format("[ListImageShotConf] EvaluateAsDevTools fieldName:[{}] checkKey:[{}] "
                            "error:[{}]",
                            p.FieldName, check, err.message()));
            // A failing check costs only this property of this row, unlike a failing picture
            // below, which ends the action.
            continue;
          }
          if (!exists) {
            LogFieldNotExist(context_map, TableName.value_or(""),
                             fmt::format("{}.{}", ModuleName, p.FieldName));
            exact_result->PutNotExistField(TableName, ModuleName, p.FieldName);
            continue;
          }
        }
        std::string sel = ReplaceIndex(p.SelKey, i);
        auto png = ShotElement(tab, sel);
        if (png.err) {
          std::string msg =
              fmt::format("[ListImageShotConf] Screenshot fieldName:[{}] sel:[{}] error:[{}]",
                          p.FieldName, sel, png.err.message());
          LogError(context_map, msg);
          // Rows are handed over only after the loop, so this return also discards the pictures
          // already taken. Missing-field records made on the way stay in the result object.
          return Error::Msg(std::move(msg));
        }
        row[p.FieldName] = ImageDataUrl(png.value);
      }
      // A row whose properties were all skipped is dropped, so row positions can differ from page
      // indexes: if index 1 of 0 to 2 has nothing, the second row holds index 2.
      if (!row.empty()) rows.push_back(std::move(row));
    }
    // Without a table the pictures are taken but not stored. With one, the list is handed over
    // even when it has no rows.
    if (TableName) exact_result->PutListResult(*TableName, ModuleName, rows);
    return Error();
  };
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

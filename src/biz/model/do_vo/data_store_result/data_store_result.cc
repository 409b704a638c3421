/*
 * Reshapes a run's per-table store counts into API save results and joins such results into one
 * line of text for the log.
 */
#include "biz/model/do_vo/data_store_result/data_store_result.h"

namespace trawlmate::biz::model::do_vo::data_store_result {

std::vector<api::GenericSaveResult> ConvertDataStoreResult(
    const spider_engine::chrome_action::model::result::DataStoreResult* result) {
  std::vector<api::GenericSaveResult> out;
  if (result == nullptr) return out;
  out.reserve(result->TableResultMap.size());
  for (const auto& [table, r] : result->TableResultMap) {
    api::GenericSaveResult s;
    s.TableName = table;
    // A table with a null result still gets an entry, with its name set and the other fields left
    // at their defaults.
    if (r) {
      s.Count = r->Count;
      s.NeedCreateCount = r->NeedCreateCount;
      s.SuccessCreateCount = r->SuccessCreateCount;
      s.FailedCreateUniqIds = r->FailedCreateFieldArr;
      s.NeedUpdateCount = r->NeedUpdateCount;
      s.SuccessUpdateCount = r->SuccessUpdateCount;
      s.FailedUpdateUniqIds = r->FailedUpdateFieldArr;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Two entries whose texts are A and B give "[A B]"; an empty list gives "[]".
std::string SaveResultsText(const std::vector<api::GenericSaveResult>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ' ';
    out += results[i].String();
  }
  out += ']';
  return out;
}

}  // namespace trawlmate::biz::model::do_vo::data_store_result

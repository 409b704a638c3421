// A run's store result in the API's words: one save result per table, and the text the result
// log prints for a list of them.
#pragma once

#include <string>
#include <vector>

#include "biz/model/trawlmate/trawlmate.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"

namespace trawlmate::biz::model::do_vo::data_store_result {

namespace api = ::trawlmate::biz::model::trawlmate;

// One save result per table of `result`, in table-name order: the counts copied, the failed
// unique values as the two failure lists. No result (null) gives an empty list.
std::vector<api::GenericSaveResult> ConvertDataStoreResult(
    const spider_engine::chrome_action::model::result::DataStoreResult* result);

// The list as the result log prints it: "[" then the text form of each entry, separated by
// blanks, then "]".
std::string SaveResultsText(const std::vector<api::GenericSaveResult>& results);

}  // namespace trawlmate::biz::model::do_vo::data_store_result

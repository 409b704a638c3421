// Extraction components: read fields, lists, list-to-row tables and element screenshots out of the
// page a task has open. Each "exact" step of a definition is one component, built and checked once
// at start (`GetService`, then `SubNodeCheck`) and read-only afterwards; `DataExact` makes the page
// action of one execution, which records what it finds in that execution's result records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {

class DataExactService {
 public:
  virtual ~DataExactService() = default;

  // Decodes the step's own keys and checks them; messages are logged and returned.
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  // Checks the nested value checks, optimizers, list organizer and file download, collecting
  // every error (empty when valid).
  virtual std::vector<Error> SubNodeCheck(int64_t task_id) const = 0;
  // The task id of every sub-task rule, in property order.
  virtual std::vector<int64_t> GetSubTaskIds(int64_t task_id) const = 0;
  // The page action of one execution. The records must outlive the action's run.
  virtual browser::Action DataExact(model::result::DataExactResult* exact_result,
                                    model::result::SubTaskDeqResult* sub_task_deq,
                                    std::vector<model::result::SubTaskResult>* sub_task_results,
                                    const utils::context_map::ContextMap& context_map) const = 0;
};

using DataExactServicePtr = std::shared_ptr<DataExactService>;

// A fresh component for "field", "list", "list_to_row", "image_shot" or "list_image_shot" with
// its DecodeAndCheck already run (the component comes back with the check's error); any other
// type yields "data_exact.GetService error, dataExactTag:[%s] not configed".
Result<DataExactServicePtr> GetService(std::string_view type, const Value& conf, int64_t task_id);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact

// TEMPORARY STUB: stands in for the extraction components' factory until they are merged; it
// knows no type. Delete this file when the real data_exact.GetService lands.
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {

Result<DataExactServicePtr> GetService(const std::string& type, const Value&, int64_t) {
  return Error::Fmt("data_exact.GetService error, dataExactTag:[{}] not configed", type);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact

#include "spider_engine/chrome_action/component/data_exact/data_exact.h"

#include <functional>
#include <map>

#include "spider_engine/chrome_action/component/data_exact/impl/components.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {

Result<DataExactServicePtr> GetService(const std::string& type, const Value& conf, int64_t task_id) {
  using Factory = std::function<DataExactServicePtr()>;
  static const std::map<std::string, Factory> kFactories = {
      {"field", [] { return std::make_shared<impl::FieldExactConf>(); }},
      {"list", [] { return std::make_shared<impl::ListExactConf>(); }},
      {"list_to_row", [] { return std::make_shared<impl::ListToRowExactConf>(); }},
      {"image_shot", [] { return std::make_shared<impl::ImageShotConf>(); }},
      {"list_image_shot", [] { return std::make_shared<impl::ListImageShotConf>(); }},
  };
  auto it = kFactories.find(type);
  if (it == kFactories.end()) {
    return Error::Fmt("data_exact.GetService error, dataExactTag:[{}] not configed", type);
  }
  DataExactServicePtr service = it->second();
  Error err = service->DecodeAndCheck(conf, task_id);
  return Result<DataExactServicePtr>(std::move(service), std::move(err));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact

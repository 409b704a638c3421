/*
 * Maps a step's type name to a newly made extraction component through a table of factories that
 * lives until the process ends.
 */
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"

#include "spider_engine/chrome_action/component/data_exact/impl/components.h"
#include "spider_engine/chrome_action/component/family.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {

Result<DataExactServicePtr> GetService(std::string_view type, const Value& conf, int64_t task_id) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  // The factories return a new object per call, so two steps of one type do not share a component.
  static const Family<DataExactService> kFamily(
      "data_exact", "dataExactTag",
      {
          {"field", [] { return std::make_shared<impl::FieldExactConf>(); }},
          {"list", [] { return std::make_shared<impl::ListExactConf>(); }},
          {"list_to_row", [] { return std::make_shared<impl::ListToRowExactConf>(); }},
          {"image_shot", [] { return std::make_shared<impl::ImageShotConf>(); }},
          {"list_image_shot", [] { return std::make_shared<impl::ListImageShotConf>(); }},
      });
  return kFamily.GetService(type, conf, task_id);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact

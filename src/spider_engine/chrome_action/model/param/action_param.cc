/*
 * Clears and fills the pooled record of one execution: NewGetActionParam draws it from the shared
 * pool and sets what is handed down, leaving the callbacks and host policy to be set later.
 */
#include "spider_engine/chrome_action/model/param/action_param.h"

namespace trawlmate::spider_engine::chrome_action::model::param {

// A field added to the record must be cleared here as well, or the next execution to draw it
// starts with a former one's value.
void GetActionParam::Reset() {
  ContextMap.clear();
  ParentCookies.clear();
  SubTaskDeqResult.reset();
  ExactResult.reset();
  SubTaskResults.clear();
  // A fresh list: a page action of the former holder may still hold the old one.
  CurrentCookies = std::make_shared<std::vector<conf::CookieConf>>();
  CheckAndTurnPageResult = {};
  GetNextPageResult = {};
  OnRetry = nullptr;
  OnStep = nullptr;
  OnNotice = nullptr;
  Host = {};
  FailedStep = nullptr;
}

GetActionParamPtr NewGetActionParam(utils::context_map::ContextMap context_map,
                                    std::vector<conf::CookieConf> parent_cookies,
                                    std::shared_ptr<const result::TableFieldMap> parent_field_result,
                                    std::shared_ptr<const std::vector<result::TableRows>> parent_list_to_row,
                                    std::shared_ptr<result::SubTaskDeqResult> sub_task_deq) {
  auto p = utils::pool::ReusePool<GetActionParam>::Shared().Get();
  // Built before context_map is moved into the record below; the other way round it would read a
  // moved-from map.
  p->ExactResult = result::NewDataExactResult(context_map, std::move(parent_field_result),
                                              std::move(parent_list_to_row));
  p->ContextMap = std::move(context_map);
  p->ParentCookies = std::move(parent_cookies);
  p->SubTaskDeqResult = std::move(sub_task_deq);
  return p;
}

}  // namespace trawlmate::spider_engine::chrome_action::model::param

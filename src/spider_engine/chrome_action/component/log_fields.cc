/*
 * Collects the task fields that identify a log line, with the dynamic-value overload forwarding to
 * the typed one.
 */
#include "spider_engine/chrome_action/component/log_fields.h"

namespace trawlmate::spider_engine::chrome_action::component {

namespace cm = utils::context_map;

client::Fields ContextLogFields(const cm::ContextMap& context_map) {
  return client::Fields{
      {cm::kTaskId, cm::GetTaskId(context_map)},
      {cm::kBizId, cm::GetBizId(context_map)},
      {cm::kDepth, cm::GetDepth(context_map)},
      {cm::kDescribe, cm::GetDescribe(context_map)},
  };
}

client::Fields ContextLogFields(const Value& context_map) {
  if (context_map.is_object()) return ContextLogFields(context_map.get_ref<const ValueMap&>());
  // An empty map still goes through the readers, so all four keys appear in the line with their
  // fallback values.
  return ContextLogFields(cm::ContextMap());
}

}  // namespace trawlmate::spider_engine::chrome_action::component

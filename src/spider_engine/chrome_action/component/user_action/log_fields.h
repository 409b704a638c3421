// The log fields of a component line, taken from the execution's context map.
#pragma once

#include "client/log.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component {

inline client::Fields ContextLogFields(const Value& context_map) {
  client::Fields fields;
  for (const char* key : {"task_id", "biz_id", "depth", "describe"}) {
    auto it = context_map.is_object() ? context_map.find(key) : context_map.end();
    fields.emplace_back(key, it == context_map.end() ? Value("") : *it);
  }
  return fields;
}

}  // namespace trawlmate::spider_engine::chrome_action::component

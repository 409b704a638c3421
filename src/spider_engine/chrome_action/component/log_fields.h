// The log fields of a component line: "task_id", "biz_id", "depth", "describe" of the
// execution's context map, read with the context map's own readers (0 or empty text when a key
// is missing or does not convert).
#pragma once

#include "client/log.h"
#include "utils/context_map/context_map.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component {

client::Fields ContextLogFields(const utils::context_map::ContextMap& context_map);

// The same for a context map carried as a dynamic value (anything but a map has no fields set).
client::Fields ContextLogFields(const Value& context_map);

}  // namespace trawlmate::spider_engine::chrome_action::component

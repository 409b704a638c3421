// The context map: the string-keyed map built for every execution of a task definition
// ("task_id", "describe", "biz_id", "depth") and handed to every component. The readers convert
// the stored value with the shared conversion and give 0 or empty text when a key is missing or
// does not convert, so a component never fails on a thin map.
#pragma once

#include <cstdint>
#include <string>

#include "utils/value/value.h"

namespace trawlmate::utils::context_map {

using ContextMap = ValueMap;

inline constexpr const char* kTaskId = "task_id";
inline constexpr const char* kDescribe = "describe";
inline constexpr const char* kBizId = "biz_id";
inline constexpr const char* kDepth = "depth";

int64_t GetTaskId(const ContextMap& m);
int32_t GetDepth(const ContextMap& m);
std::string GetBizId(const ContextMap& m);
std::string GetDescribe(const ContextMap& m);

}  // namespace trawlmate::utils::context_map

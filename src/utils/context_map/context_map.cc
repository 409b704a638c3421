/*
 * Each getter looks up its fixed key and passes the stored value through the lenient conversion,
 * so a task id kept as the text "7" reads as 7 and no getter reports an error.
 */
#include "utils/context_map/context_map.h"

#include "utils/convert/convert.h"

namespace trawlmate::utils::context_map {

namespace {

template <typename T>
T Read(const ContextMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return T{};
  return convert::ToAny<T>(it->second);
}

}  // namespace

int64_t GetTaskId(const ContextMap& m) { return Read<int64_t>(m, kTaskId); }
int32_t GetDepth(const ContextMap& m) { return Read<int32_t>(m, kDepth); }
std::string GetBizId(const ContextMap& m) { return Read<std::string>(m, kBizId); }
std::string GetDescribe(const ContextMap& m) { return Read<std::string>(m, kDescribe); }

}  // namespace trawlmate::utils::context_map

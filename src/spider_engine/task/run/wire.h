// The forms in which the parts of a distributed run pass through Redis: executions (a task with
// its parent data, or a paging loop), the reports the coordinator applies, and rows. Each is a
// `Value` packed as MessagePack, which keeps integers, floats and byte arrays as they are.
#pragma once

#include <string>
#include <string_view>

#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "spider_engine/task/model/spider_task.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task::run::wire {

// The most bytes one packed message may have; a larger one is refused as malformed.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

std::string Pack(const Value& v);
// Refuses (as malformed) a message over kMaxMessageBytes or not in the packed form.
Result<Value> Unpack(std::string_view bytes);

// A task as an execution carries it: definition, biz id, depth, index path and parent data. The
// definition's own parts (URL template, page type, action) are resolved again where it runs.
Value EncodeTask(const model::SpiderTask& task);
// The task's fields and parent data from `v`, into `task` (made by the run for the same
// definition, biz id, depth and index path: see TaskKey).
Error DecodeTaskData(const Value& v, model::SpiderTask& task);
// What the run needs to make the task of `v`: definition, biz id, depth, index path.
struct TaskKey {
  int64_t taskId = 0;
  std::string bizId;
  int32_t depth = 0;
  std::vector<int> indexArr;
};
Result<TaskKey> DecodeTaskKey(const Value& v);

Value EncodeError(const Error& err);
Error DecodeError(const Value& v);

Value EncodeStoreResult(const chrome_action::model::result::DataStoreResult& r);
chrome_action::model::result::DataStoreResultPtr DecodeStoreResult(const Value& v);

Value EncodeRows(const chrome_action::model::param::DataStoreParam& p);
Result<chrome_action::model::param::DataStoreParamPtr> DecodeRows(const Value& v);

// The value of `key` in the map `v`; null when absent or `v` is no map.
const Value& At(const Value& v, const char* key);

// The value of `key` in the map `v` as T; `fallback` when absent or of another kind.
template <typename T>
T Get(const Value& v, const char* key, T fallback = T()) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace trawlmate::spider_engine::task::run::wire

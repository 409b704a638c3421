// The request and response records of one insert-or-update call. Both are pooled: take them with
// NewInsertOrUpdateReq / NewInsertOrUpdateResp; dropping the pointer resets the record and keeps
// it for reuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/pool/reuse_pool.h"
#include "utils/value/value.h"

namespace trawlmate::dal::specific_table::model {

struct InsertOrUpdateReq {
  std::string TableName;
  std::vector<std::string> UpdateFields;
  std::vector<std::string> CreateFields;
  std::string UniqField;
  std::vector<ValueMap> ValueArr;

  void Reset();
};

struct InsertOrUpdateResp;
using InsertOrUpdateReqPtr = utils::pool::Pooled<InsertOrUpdateReq>;
using InsertOrUpdateRespPtr = utils::pool::Pooled<InsertOrUpdateResp>;

struct InsertOrUpdateResp {
  int64_t Count = 0;
  int64_t NeedCreateCount = 0;
  int64_t SuccessCreateCount = 0;
  std::vector<Value> FailedCreateFieldArr;
  int64_t NeedUpdateCount = 0;
  int64_t SuccessUpdateCount = 0;
  std::vector<Value> FailedUpdateFieldArr;
  // The database's texts of what failed (distinct, at most kMaxStoreErrors).
  std::vector<std::string> Errors;

  // Adds the counts and lists of `other` into this one; `other` goes back to its pool.
  void Merge(InsertOrUpdateRespPtr other);
  void Reset();
};

// The most distinct failure texts a store result keeps: one database fault tends to fail every
// row the same way.
inline constexpr size_t kMaxStoreErrors = 5;
// Appends `text` to `errors` unless it is there already or the list is full.
void AddStoreError(std::vector<std::string>& errors, const std::string& text);

InsertOrUpdateReqPtr NewInsertOrUpdateReq();
InsertOrUpdateRespPtr NewInsertOrUpdateResp();

}  // namespace trawlmate::dal::specific_table::model

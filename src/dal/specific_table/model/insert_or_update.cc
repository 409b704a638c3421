/*
 * Keeps the request and response records of a store call reusable and folds several responses into
 * one. Records come from the pool through the two factory functions, Reset empties them between
 * uses, and Merge adds up partial results.
 */
#include "dal/specific_table/model/insert_or_update.h"

#include <algorithm>

namespace trawlmate::dal::specific_table::model {

void InsertOrUpdateReq::Reset() {
  // A new field must be cleared here too, or a reused record would carry its old value into the
  // next call.
  TableName.clear();
  UpdateFields.clear();
  CreateFields.clear();
  UniqField.clear();
  ValueArr.clear();
}

void InsertOrUpdateResp::Reset() {
  Count = NeedCreateCount = SuccessCreateCount = NeedUpdateCount = SuccessUpdateCount = 0;
  FailedCreateFieldArr.clear();
  FailedUpdateFieldArr.clear();
  Errors.clear();
}

void InsertOrUpdateResp::Merge(InsertOrUpdateRespPtr other) {
  if (!other) return;
  Count += other->Count;
  NeedCreateCount += other->NeedCreateCount;
  SuccessCreateCount += other->SuccessCreateCount;
  NeedUpdateCount += other->NeedUpdateCount;
  SuccessUpdateCount += other->SuccessUpdateCount;
  // `other` is owned by this call, so its values can be moved out instead of copied.
  for (auto& v : other->FailedCreateFieldArr) FailedCreateFieldArr.push_back(std::move(v));
  for (auto& v : other->FailedUpdateFieldArr) FailedUpdateFieldArr.push_back(std::move(v));
  // Going through AddStoreError keeps the merged list distinct and within kMaxStoreErrors.
  for (const auto& e : other->Errors) AddStoreError(Errors, e);
}

void AddStoreError(std::vector<std::string>& errors, const std::string& text) {
  if (errors.size() >= kMaxStoreErrors) return;
  if (std::find(errors.begin(), errors.end(), text) != errors.end()) return;
  errors.push_back(text);
}

InsertOrUpdateReqPtr NewInsertOrUpdateReq() { return utils::pool::Take<InsertOrUpdateReq>(); }
InsertOrUpdateRespPtr NewInsertOrUpdateResp() { return utils::pool::Take<InsertOrUpdateResp>(); }

}  // namespace trawlmate::dal::specific_table::model

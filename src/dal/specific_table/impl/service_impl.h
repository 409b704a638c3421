// The MySQL implementation of the insert-or-update service on the shared database handle.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "client/db.h"
#include "dal/specific_table/service.h"

namespace trawlmate::dal::specific_table::impl {

class ServiceImpl : public Service {
 public:
  // `db` may be null when the connection string could not be used; every call then fails with
  // `open_err`.
  explicit ServiceImpl(client::DB* db, Error open_err = Error());

  Result<model::InsertOrUpdateRespPtr> InsertOrUpdate(const model::InsertOrUpdateReq* req) override;

  // The values not found (in the given order, duplicates kept), the stored key values that the
  // given ones matched (one per stored row, as the database returned them), and the text forms of
  // the given values that matched one. A given value matches a stored one when the key column's
  // collation holds them equal, which is how the server itself compares them in an UPDATE.
  struct Existence {
    std::vector<Value> notExist;
    std::vector<Value> exist;
    std::unordered_set<std::string> existKeys;
  };
  Result<Existence> findNotExitByUniqField(const std::string& table, const std::string& uniqField,
                                           const std::vector<Value>& values);
  // Updates the rows whose key text is in `existKeys`; returns the key values of the rows whose
  // update failed, and adds the database's texts of the failures to `errors`.
  std::vector<Value> updateByMap(const std::string& table, const std::string& uniqField,
                                 const std::unordered_set<std::string>& existKeys,
                                 const std::vector<std::string>& updateFields,
                                 const std::vector<ValueMap>& rows,
                                 std::vector<std::string>& errors);
  Error createByMap(const std::string& table, const std::string& uniqField,
                    const std::vector<Value>& notExist,
                    const std::vector<std::string>& createFields,
                    const std::vector<ValueMap>& rows);

  client::DB* DB() const { return db_; }

 private:
  client::DB* db_;
  Error open_err_;
};

}  // namespace trawlmate::dal::specific_table::impl

// Insert-or-update of extracted rows into one existing MySQL table keyed by one unique column:
// rows whose key value is not in the table are inserted in one multi-row statement, rows whose
// key value is there are updated one by one, and the outcome is counted per row. Every value is a
// bound parameter and every table and column name is quoted as an identifier, so no row key or
// table name can change what a statement does. Key values compare by their text form (42.0
// matches 42).
#pragma once

#include "dal/specific_table/model/insert_or_update.h"
#include "utils/result/result.h"

namespace trawlmate::dal::specific_table {

class Service {
 public:
  virtual ~Service() = default;
  // The response is absent exactly when the error is set.
  virtual Result<model::InsertOrUpdateRespPtr> InsertOrUpdate(const model::InsertOrUpdateReq* req) = 0;
};

// The process-wide service, created on the first call under a lock from the shared database
// handle. Safe to call from any thread.
Service* GetService();

// The text that a key value is compared by: the lenient text form, except that lists and maps
// read as their JSON text and booleans as 1 and 0 (the forms in which they are written).
std::string KeyText(const Value& v);

}  // namespace trawlmate::dal::specific_table

// Store rules of task definitions: the four store kinds (MySQL table, workbook, text book, EPUB
// book), each decoded from a definition's "data_store_conf" object, answering which field is
// unique per table and turning a batch of extracted rows into writes on the run's writers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spider_engine/chrome_action/component/data_store/dependencies.h"
#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {

// A batch: table name to its rows; a row maps field names to values.
using MultiRow = std::map<std::string, std::vector<ValueMap>>;

class Service {
 public:
  virtual ~Service() = default;
  // Decodes the "data_store_conf" object; decode errors are logged on the configuration-check
  // channel and returned.
  virtual Error DecodeAndCheck(const Value& paraMap, int64_t taskId) = 0;
  // A new map from every configured table to its unique field.
  virtual std::map<std::string, std::string> GetTableUniqField() const = 0;
  // Stores a batch. The result is always present (possibly without tables), also with an error;
  // `multiRow` is empty afterwards on every return. `indexArr` places the batch in the run's
  // reading order (books only).
  virtual Result<model::result::DataStoreResultPtr> SaveOrUpdate(MultiRow& multiRow,
                                                                 const std::vector<int>& indexArr,
                                                                 Dependencies* d) const = 0;
};

inline constexpr const char* kStoreAsMysqlTable = "store_as_mysql_table";
inline constexpr const char* kStoreAsExcelTable = "store_as_excel_table";
inline constexpr const char* kStoreAsTxtTable = "store_as_txt_table";
inline constexpr const char* kStoreAsEpubTable = "store_as_epub_table";

// A new, decoded store of the kind named by the tag; with the decode error, if any. An unknown
// tag gives no store and "data_store.GetService error, dataStoreTag:[<tag>] not configed".
Result<std::shared_ptr<Service>> GetService(std::string_view data_store_tag, const Value& conf,
                                            int64_t task_id);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store

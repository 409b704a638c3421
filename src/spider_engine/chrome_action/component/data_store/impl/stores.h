// The four store kinds behind the store service.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/component/data_store/service.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store::impl {

// A table of a store rule. The MySQL kind also reads "update_fields".
struct TableConf {
  std::string TableName;
  std::string UniqField;
  std::vector<std::string> CreateFields;
  std::vector<std::string> UpdateFields;

  void Decode(Decoder& d) {
    d.Field("table_name", &TableName)
        .Field("uniq_field", &UniqField)
        .Field("create_fields", &CreateFields);
  }
};
struct MysqlTableConf : TableConf {
  void Decode(Decoder& d) {
    TableConf::Decode(d);
    d.Field("update_fields", &UpdateFields);
  }
};
using ExcelSheetConf = TableConf;
using TxtConf = TableConf;
using EpubConf = TableConf;

// What the four kinds share: the decoded tables and the lookup by name.
template <typename Conf>
class StoreBase : public Service {
 public:
  explicit StoreBase(std::string name) : name_(std::move(name)) {}

  Error DecodeAndCheck(const Value& paraMap, int64_t taskId) override;
  std::map<std::string, std::string> GetTableUniqField() const override;

  std::vector<Conf> Tables;

 protected:
  // Later tables of one name replace earlier ones.
  std::map<std::string, Conf> tableMap;
  std::string name_;
};

class StoreAsMysqlTable : public StoreBase<MysqlTableConf> {
 public:
  StoreAsMysqlTable() : StoreBase("StoreAsMysqlTable") {}
  Result<model::result::DataStoreResultPtr> SaveOrUpdate(MultiRow& multiRow, const std::vector<int>& indexArr,
                                                         Dependencies* d) const override;
};

// The workbook and book kinds: every configured table is handed to the run's writer.
class FileStore : public StoreBase<TableConf> {
 public:
  enum class Kind { Excel, Txt, Epub };
  explicit FileStore(Kind kind);
  Result<model::result::DataStoreResultPtr> SaveOrUpdate(MultiRow& multiRow, const std::vector<int>& indexArr,
                                                         Dependencies* d) const override;

 private:
  Kind kind_;
};

class StoreAsExcel : public FileStore {
 public:
  StoreAsExcel() : FileStore(Kind::Excel) {}
};
class StoreAsTxt : public FileStore {
 public:
  StoreAsTxt() : FileStore(Kind::Txt) {}
};
class StoreAsEpub : public FileStore {
 public:
  StoreAsEpub() : FileStore(Kind::Epub) {}
};

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store::impl

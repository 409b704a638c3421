// The libxlsxwriter implementation of the workbook writer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dal/excel/service.h"

typedef struct lxw_worksheet lxw_worksheet;
typedef struct lxw_format lxw_format;

namespace trawlmate::dal::excel::impl {

class ServiceImpl : public Service {
 public:
  ServiceImpl();
  ~ServiceImpl() override;

  void PutRow(const std::string& table, const std::vector<std::string>& headers,
              const std::vector<ValueMap>& rows) override;
  std::unique_ptr<Workbook> GetFile() override;

 private:
  void lazyInit();
  void writeCell(lxw_worksheet* ws, uint32_t row, uint16_t col, const std::string& letter,
                 const std::string& field, const Value& v);
  std::string sheetNameFor(const std::string& table);

  std::unique_ptr<Workbook> File;
  // Last row number written per sheet (1 after the header).
  std::map<std::string, int64_t> SheetIndexMap;
  // Widest content per column letter, in bytes; one map for the whole workbook.
  std::map<std::string, int64_t> ColumnWidthMap;
  std::unique_ptr<std::mutex> lazyInitLock;

  std::map<std::string, lxw_worksheet*> sheets_;
  lxw_format* headerFormat_ = nullptr;
  lxw_format* bodyFormat_ = nullptr;
};

}  // namespace trawlmate::dal::excel::impl

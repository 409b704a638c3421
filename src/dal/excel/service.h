// The workbook writer of a run: collects rows into one XLSX workbook in memory, one sheet per
// table with a styled header row, pictures where a value is an image data URL, and column widths
// fitted to the content. The workbook is handed over once, at the end of the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/result/result.h"
#include "utils/value/value.h"

typedef struct lxw_workbook lxw_workbook;

namespace trawlmate::dal::excel {

// A finished workbook waiting to be written. It is built in a private temporary file, which
// SaveAs moves to its place; a workbook that is never saved leaves nothing behind.
class Workbook {
 public:
  Workbook(lxw_workbook* wb, std::string tmpPath);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Writes the workbook to `path` (replacing a file there). Can be called once.
  Error SaveAs(const std::string& path);
  lxw_workbook* raw() const { return wb_; }
  // Keeps picture bytes alive until the workbook is written; returns the kept copy.
  const std::string& Keep(std::string bytes) {
    kept_.push_back(std::make_unique<std::string>(std::move(bytes)));
    return *kept_.back();
  }

 private:
  lxw_workbook* wb_;
  std::string tmpPath_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

class Service {
 public:
  virtual ~Service() = default;
  // Appends rows to the sheet named `table`; `headers` fixes the columns and their order.
  virtual void PutRow(const std::string& table, const std::vector<std::string>& headers,
                      const std::vector<ValueMap>& rows) = 0;
  // Hands the workbook over (null when no rows ever came) and spends the writer.
  virtual std::unique_ptr<Workbook> GetFile() = 0;
};

// Column widths of the workbook format are kept between these bounds (character units).
inline constexpr int kMinColumnWidth = 10;
inline constexpr int kMaxColumnWidth = 80;
// The width of a column whose widest content is `contentBytes` bytes long.
int ColumnWidth(int64_t contentBytes);

// Spreadsheet column letters of a 1-based column number: 1 A, 26 Z, 27 AA, 52 AZ, 53 BA.
std::string getColumnName(int n);
// The 1-based number of column letters ("A" 1, "AD" 30); 0 for text that is not column letters.
int ColumnNumber(const std::string& letters);

// An image value is text beginning with "data:image;base64," followed by standard Base64; its
// decoded bytes are returned. `isImage` is false for any other value, and also when the Base64
// is invalid (logged), in which case the value is written as text.
struct ImageBytes {
  bool isImage = false;
  std::string bytes;
};
ImageBytes IsImageAndGetBytes(const Value& v);

}  // namespace trawlmate::dal::excel

/*
 * Writes rows of values into an xlsx workbook, one sheet per table, through libxlsxwriter. The
 * first PutRow creates the workbook over a temporary file, and later calls continue each sheet
 * below its last row. Cells are written by value type, with base64 pictures inserted as images,
 * and the widest text seen per column sets the column widths. GetFile hands the workbook to the
 * caller and resets the writer, and SaveAs then writes it out and moves it to its final path.
 */
#include "dal/excel/impl/service_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <xlsxwriter.h>

#include "client/log.h"
#include "dal/text_util.h"
#include "global_var/settings.h"
#include "utils/convert/convert.h"
#include "utils/strings/strings.h"

namespace trawlmate::dal::excel {

namespace {

constexpr const char* kImagePrefix = "data:image;base64,";
// The workbook format keeps at most this many characters in a cell.
constexpr size_t kMaxCellChars = 32767;
// Row heights are in points, the unit worksheet_set_row takes.
constexpr double kHeaderHeight = 20;
constexpr double kBodyHeight = 30;

}  // namespace

Workbook::Workbook(lxw_workbook* wb, std::string tmpPath) : wb_(wb), tmpPath_(std::move(tmpPath)) {}

// Covers a workbook that was never saved or whose saving failed: the library's memory is freed and
// the temporary file removed. After a successful SaveAs both members are empty and nothing is left
// to do.
Workbook::~Workbook() {
  if (wb_ != nullptr) lxw_workbook_free(wb_);
  if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
}

// Works once: the library frees the workbook on closing, so a second call returns an error even if
// the first one failed.
Error Workbook::SaveAs(const std::string& path) {
  if (wb_ == nullptr) return Error::Msg("the workbook was already written");
  lxw_error e = workbook_close(wb_);  // frees the workbook whatever the outcome
  wb_ = nullptr;
  if (e != LXW_NO_ERROR) return Error::Msg(lxw_strerror(e));
  std::error_code ec;
  std::filesystem::rename(tmpPath_, path, ec);
  if (ec) {  // another file system: copy instead
    ec.clear();
    std::filesystem::copy_file(tmpPath_, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error::Msg(ec.message());
    ::unlink(tmpPath_.c_str());
  }
  ::chmod(path.c_str(), 0644);
  // The file now belongs to the caller, and the destructor must not try to delete it. On the error
  // returns above the path stays set, so the destructor removes the leftover.
  tmpPath_.clear();
  return Error();
}

// Clamps in 64 bits before narrowing, so a very long text can't overflow the int.
int ColumnWidth(int64_t contentBytes) {
  if (contentBytes < kMinColumnWidth) return kMinColumnWidth;
  if (contentBytes > kMaxColumnWidth) return kMaxColumnWidth;
  return static_cast<int>(contentBytes);
}

// Column letters have no zero digit, so a remainder of 0 becomes 'Z' and borrows one from the
// quotient. For 28 the remainder is 2, "B", then 1 gives "A": "AB". For 52 the remainder is 0,
// "Z", and 52 / 26 - 1 = 1 gives "A": "AZ". Zero or less gives empty text.
std::string getColumnName(int n) {
  std::string out;
  while (n > 0) {
    int r = n % 26;
    out.push_back(static_cast<char>(r == 0 ? 'Z' : 'A' + r - 1));
    n = n / 26 - (r == 0 ? 1 : 0);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The inverse of getColumnName: "AB" is 1 * 26 + 2 = 28. It returns 0 for text that isn't a column
// name, and PutRow skips such a column.
int ColumnNumber(const std::string& letters) {
  if (letters.empty() || letters.size() > 7) return 0;
  int n = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') return 0;
    n = n * 26 + (c - 'A' + 1);
  }
  return n;
}

// A string with the prefix but undecodable data is logged and reported as no image, so writeCell
// writes it as ordinary text.
ImageBytes IsImageAndGetBytes(const Value& v) {
  ImageBytes out;
  if (!v.is_string()) return out;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.rfind(kImagePrefix, 0) != 0) return out;
  auto decoded =
      utils::strings::Base64Decode(std::string_view(s).substr(std::string_view(kImagePrefix).size()));
  if (!decoded.ok()) {
    client::Default().Error(fmt::format("[IsImageAndGetBytes] DecodeString error:[{}]", decoded.err.message()));
    return out;
  }
  out.isImage = true;
  out.bytes = std::move(decoded.value);
  return out;
}

namespace impl {

ServiceImpl::ServiceImpl() : lazyInitLock(std::make_unique<std::mutex>()) {}

ServiceImpl::~ServiceImpl() = default;

// Does nothing while a workbook is open. After GetFile has moved it out, the next PutRow comes
// through here and starts a new one.
void ServiceImpl::lazyInit() {
  std::lock_guard lock(*lazyInitLock);
  if (File) return;
  // The workbook is assembled in a private temporary file and moved into place when saved.
  std::string tmpl = (std::filesystem::temp_directory_path() / "trawlmate-xlsx-XXXXXX.xlsx").string();
  // The 5 is the length of ".xlsx", which must follow the six X characters directly. mkstemps
  // writes the chosen name into tmpl and creates the file; the descriptor isn't needed, as the
  // library opens the file by name.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd >= 0) ::close(fd);
  lxw_workbook* wb = workbook_new(tmpl.c_str());
  File = std::make_unique<Workbook>(wb, tmpl);
  SheetIndexMap.clear();
  ColumnWidthMap.clear();

  headerFormat_ = workbook_add_format(wb);
  format_set_font_name(headerFormat_, "Times New Roman");
  format_set_font_size(headerFormat_, 14);
  format_set_bold(headerFormat_);
  bodyFormat_ = workbook_add_format(wb);
  format_set_font_name(bodyFormat_, "Times New Roman");
  format_set_font_size(bodyFormat_, 12);
  format_set_align(bodyFormat_, LXW_ALIGN_LEFT);
  format_set_align(bodyFormat_, LXW_ALIGN_VERTICAL_BOTTOM);
}

std::string ServiceImpl::sheetNameFor(const std::string& table) {
  // A sheet is named exactly as its table where the workbook format allows that name; otherwise
  // the characters it forbids become "_" and the name is cut to 31 characters.
  lxw_workbook* wb = File->raw();
  std::string name = CleanText(table);
  // The library also rejects a name already used in this workbook, so two tables can't end up on
  // one sheet.
  if (workbook_validate_sheet_name(wb, name.c_str()) == LXW_NO_ERROR) return name;
  for (char& c : name) {
    if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) c = '_';
  }
  if (!name.empty() && name.front() == '\'') name.front() = '_';
  name = TruncateUtf8(name, 31);
  // Checked after the cut, because shortening can leave an apostrophe as the new last character,
  // which the format forbids.
  if (!name.empty() && name.back() == '\'') name.back() = '_';
  if (name.empty()) name = "Sheet";
  std::string candidate = name;
  // A taken name gets a number: "a/b" becomes "a_b", then "a_b~2", "a_b~3" and so on. The base is
  // cut by the suffix length, to 29 for "~2", so the whole stays within 31.
  for (int i = 2; workbook_validate_sheet_name(wb, candidate.c_str()) != LXW_NO_ERROR && i < 10000; ++i) {
    std::string suffix = fmt::format("~{}", i);
    candidate = TruncateUtf8(name, 31 - suffix.size()) + suffix;
  }
  client::Default().Warn("sheet name changed to fit the workbook format",
                         {{"table", table}, {"sheet", candidate}});
  return candidate;
}

// Picks the cell type from the value. Pictures return early and don't count towards the column
// width.
void ServiceImpl::writeCell(lxw_worksheet* ws, uint32_t row, uint16_t col, const std::string& letter,
                            const std::string& field, const Value& v) {
  ImageBytes img = IsImageAndGetBytes(v);
  if (img.isImage) {
    // The latest picture is also kept as a file beside the workbooks.
    std::string side = fmt::format("{}/{}", global_var::StoreExcelDir, "Screenshot.png");
    if (std::FILE* f = std::fopen(side.c_str(), "wb")) {
      std::fwrite(img.bytes.data(), 1, img.bytes.size(), f);
      std::fclose(f);
      ::chmod(side.c_str(), 0644);
    }
    // The bytes have been moved out of img, so the code below must use the returned reference.
    const std::string& bytes = File->Keep(std::move(img.bytes));
    std::string alt = CleanText(field);
    lxw_image_options opt{};
    opt.description = alt.data();
    // Empty picture data gets an error here without calling the library, and is logged like a
    // failed insertion.
    lxw_error e = bytes.empty() ? LXW_ERROR_IMAGE_DIMENSIONS
                                : worksheet_insert_image_buffer_opt(
                                      ws, row, col, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), &opt);
    if (e != LXW_NO_ERROR) {
      client::Default().Error(fmt::format("AddPictureFromBytes error:[{}]", lxw_strerror(e)));
    }
    return;
  }

  std::string text;
  if (v.is_number()) {
    double d = v.get<double>();
    text = utils::convert::ToAny<std::string>(v);
    // A number cell can't hold NaN or infinity, so those are written as text.
    if (std::isfinite(d)) {
      worksheet_write_number(ws, row, col, d, bodyFormat_);
    } else {
      worksheet_write_string(ws, row, col, text.c_str(), bodyFormat_);
    }
  } else if (v.is_boolean()) {
    text = v.get<bool>() ? "true" : "false";
    worksheet_write_boolean(ws, row, col, v.get<bool>(), bodyFormat_);
  } else if (v.is_null()) {
    text.clear();
  } else {
    if (v.is_array() || v.is_object()) {
      // The replace handler puts a substitute character for invalid UTF-8, where the default would
      // throw.
      text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    } else {
      text = utils::convert::ToAny<std::string>(v);
    }
    std::string cell = CleanText(text);
    if (cell.size() > kMaxCellChars) {
      std::string cut = TruncateUtf8(cell, kMaxCellChars);
      // The first test counts bytes, while the limit is in characters. Multi-byte text can exceed
      // it in bytes and still fit, so the warning depends on whether the cut shortened anything.
      if (cut.size() != cell.size()) {
        client::Default().Warn("cell text cut to the workbook limit",
                               {{"field", field}, {"bytes", static_cast<int64_t>(cell.size())}});
        cell = std::move(cut);
      }
    }
    worksheet_write_string(ws, row, col, cell.c_str(), bodyFormat_);
  }
  // The width is measured on the full text, before cleaning and cutting. ColumnWidth limits it
  // when it is applied.
  auto [it, inserted] = ColumnWidthMap.try_emplace(letter, static_cast<int64_t>(text.size()));
  if (!inserted && static_cast<int64_t>(text.size()) > it->second) it->second = static_cast<int64_t>(text.size());
}

void ServiceImpl::PutRow(const std::string& table, const std::vector<std::string>& headers,
                         const std::vector<ValueMap>& rows) {
  lazyInit();
  lxw_workbook* wb = File->raw();

  lxw_worksheet* ws = nullptr;
  int64_t next = 0;
  if (auto it = SheetIndexMap.find(table); it != SheetIndexMap.end()) {
    ws = sheets_[table];
    // The map holds the last row as a 1-based number. After the header and three rows it is 4, so
    // the next row is 5, index 4 for the library.
    next = it->second + 1;
  } else {
    ws = workbook_add_worksheet(wb, sheetNameFor(table).c_str());
    if (ws == nullptr) {
      client::Default().Error("add worksheet failed", {{"table", table}});
      return;
    }
    worksheet_activate(ws);
    sheets_[table] = ws;
    for (size_t i = 0; i < headers.size() && i < LXW_COL_MAX; ++i) {
      std::string h = CleanText(headers[i]);
      worksheet_write_string(ws, 0, static_cast<lxw_col_t>(i), h.c_str(), headerFormat_);
      ColumnWidthMap[getColumnName(static_cast<int>(i) + 1)] = static_cast<int64_t>(headers[i].size());
    }
    worksheet_set_row(ws, 0, kHeaderHeight, headerFormat_);
    SheetIndexMap[table] = 1;
    next = 2;
  }

  for (const ValueMap& row : rows) {
    uint32_t r = static_cast<uint32_t>(next - 1);  // 0-based row of the library
    for (size_t j = 0; j < headers.size() && j < LXW_COL_MAX; ++j) {
      auto it = row.find(headers[j]);
      // A field the row lacks leaves its cell unwritten, while the row still takes up its line in
      // the sheet.
      if (it == row.end()) continue;
      writeCell(ws, r, static_cast<uint16_t>(j), getColumnName(static_cast<int>(j) + 1), headers[j], it->second);
    }
    worksheet_set_row(ws, r, kBodyHeight, bodyFormat_);
    SheetIndexMap[table] += 1;
    ++next;
  }

  // Runs on each call because new rows may have widened a column. Only the sheet just written is
  // updated.
  for (const auto& [letter, width] : ColumnWidthMap) {
    int col = ColumnNumber(letter);
    if (col <= 0 || col > LXW_COL_MAX) continue;
    worksheet_set_column(ws, static_cast<lxw_col_t>(col - 1), static_cast<lxw_col_t>(col - 1),
                         ColumnWidth(width), nullptr);
  }
}

// Returns null if no row was put since the last call. The sheet and format pointers belong to the
// workbook being handed over, so they are dropped here and lazyInit makes new formats for the next
// one.
std::unique_ptr<Workbook> ServiceImpl::GetFile() {
  std::unique_ptr<Workbook> out = std::move(File);
  SheetIndexMap.clear();
  ColumnWidthMap.clear();
  sheets_.clear();
  headerFormat_ = bodyFormat_ = nullptr;
  return out;
}

}  // namespace impl
}  // namespace trawlmate::dal::excel

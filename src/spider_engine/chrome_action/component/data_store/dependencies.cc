/*
 * Holds the writers of one run and turns their collected content into files when the run ends. The
 * getters create a writer on first request, so a non-null pointer also records that the run used
 * that format. StoreAttachFile relies on this to decide which files to write, and Recycle resets
 * it.
 */
#include "spider_engine/chrome_action/component/data_store/dependencies.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/log.h"
#include "dal/epub/impl/service_impl.h"
#include "dal/excel/impl/service_impl.h"
#include "dal/txt/impl/service_impl.h"
#include "global_var/settings.h"
#include "utils/file_path/file_path.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {

dal::specific_table::Service* Dependencies::GetSpecificTableService() {
  // The pointer is borrowed from the source, not owned. A null answer isn't remembered, so the
  // next call asks the source again.
  if (specificTableService == nullptr && mysql_) specificTableService = mysql_();
  return specificTableService;
}

dal::excel::Service* Dependencies::GetExcelService() {
  if (!excelService) excelService = std::make_unique<dal::excel::impl::ServiceImpl>();
  return excelService.get();
}

dal::txt::Service* Dependencies::GetTxtService() {
  if (!txtService) txtService = std::make_unique<dal::txt::impl::ServiceImpl>("\n", "\n\n");
  return txtService.get();
}

dal::epub::Service* Dependencies::GetEpubService() {
  if (!epubService) epubService = std::make_unique<dal::epub::impl::ServiceImpl>("\n", "");
  return epubService.get();
}

namespace {

Error WriteTextFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error::Fmt("open {}: {}", path, std::strerror(errno));
  size_t n = std::fwrite(content.data(), 1, content.size(), f);
  bool ok = n == content.size();
  // fclose runs first so that the file is closed even after a short write. Its result matters too,
  // since buffered bytes may fail to reach the disk only at this point.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Error::Fmt("write {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), 0644);
  return Error();
}

// A file name that stays inside its folder: path separators and NUL become "_", the names "."
// and ".." are refused, and long names are cut (at a character boundary) to fit the file system.
std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  // The prefix makes the refused names usable: an empty name becomes "_" and ".." becomes "_..".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  constexpr size_t kMaxBytes = 200;
  if (out.size() > kMaxBytes) {
    // out[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to that character's lead byte. With 67 three-byte
    // characters (201 bytes), index 200 is the last byte of the 67th, so the cut moves to 198 and
    // 66 whole characters stay.
    size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

void Dependencies::StoreAttachFile(const std::string& attachFileName,
                                   const utils::ContextPtr& ctx) {
  using utils::file_path::WriteUnderFreeName;
  fileName.clear();
  // Tests the member rather than calling the getter, which would create a writer and so produce a
  // file for a format the run never used.
  if (excelService) {
    std::string dir = global_var::StoreExcelDir;
    std::string name = SafeFileName(attachFileName);
    auto wb = excelService->GetFile();
    // A missing workbook is turned into a failed result, so it takes the same logging and early
    // return as a failed save.
    auto written = wb ? WriteUnderFreeName(dir, name, ".xlsx",
                                           [&](const std::string& tmp) { return wb->SaveAs(tmp); })
                      : Result<std::string>(Error::Msg("no workbook"));
    if (!written.ok()) {
      client::Default().Error(
          fmt::format("store excel:[{}/{}.xlsx] error:[{}]", dir, name, written.err.message()));
      return;
    }
    // Each later format overwrites this, so a run with both a workbook and a text book reports the
    // text book.
    fileName = written.value;
  }
  if (txtService) {
    std::string dir = global_var::StoreTxtDir;
    std::string name = SafeFileName(attachFileName);
    std::string content = txtService->GetContent();
    auto written = WriteUnderFreeName(
        dir, name, ".txt", [&](const std::string& tmp) { return WriteTextFile(tmp, content); });
    if (!written.ok()) {
      client::Default().Error(
          fmt::format("store txt:[{}/{}.txt] error:[{}]", dir, name, written.err.message()));
      return;
    }
    fileName = written.value;
  }
  if (epubService) {
    std::string title = epubService->GetTitle();
    std::string name = SafeFileName(title.empty() ? attachFileName : title);
    std::string dir = global_var::StoreEpubDir();
    // Building the book can fail before any file is touched; a path set by an earlier format then
    // stays in place.
    auto book = epubService->GetEpub(ctx);
    if (!book.ok()) {
      client::Default().Error(fmt::format("store epub:[{}/{}.epub] GetEpub error:[{}]", dir, name,
                                          book.err.message()));
      return;
    }
    auto written = WriteUnderFreeName(
        dir, name, ".epub", [&](const std::string& tmp) { return book.value->Write(tmp); });
    if (!written.ok()) {
      client::Default().Error(
          fmt::format("store epub:[{}/{}.epub] error:[{}]", dir, name, written.err.message()));
      return;
    }
    fileName = written.value;
  }
}

void Dependencies::Recycle() {
  // Only the borrowed pointer is forgotten, while the file writers are destroyed with their
  // content. The source and the last file name are kept.
  specificTableService = nullptr;
  excelService.reset();
  txtService.reset();
  epubService.reset();
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store

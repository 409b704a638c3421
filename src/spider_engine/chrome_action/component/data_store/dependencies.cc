#include "spider_engine/chrome_action/component/data_store/dependencies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/log.h"
#include "dal/epub/impl/service_impl.h"
#include "dal/excel/impl/service_impl.h"
#include "dal/txt/impl/service_impl.h"
#include "global_var/settings.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {

dal::specific_table::Service* Dependencies::GetSpecificTableService() {
  if (specificTableService == nullptr) specificTableService = dal::specific_table::GetService();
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
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  constexpr size_t kMaxBytes = 200;
  if (out.size() > kMaxBytes) {
    size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Claims "<dir>/<stem><ext>", else the first free "<dir>/<stem>-<n><ext>" (n = 2, 3, ...), by
// creating it empty, so that two books whose names clean alike, or two runs of one book, never
// write over each other, even when they end at the same moment.
Result<std::string> ClaimFreeFile(const std::string& dir, const std::string& stem,
                                  const std::string& ext) {
  for (int n = 1;; ++n) {
    std::string path = n == 1 ? fmt::format("{}/{}{}", dir, stem, ext)
                              : fmt::format("{}/{}-{}{}", dir, stem, n, ext);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Error::Fmt("create {}: {}", path, std::strerror(errno));
  }
}

}  // namespace

void Dependencies::StoreAttachFile(const std::string& attachFileName,
                                   const utils::ContextPtr& ctx) {
  if (excelService) {
    fileName = fmt::format("{}/{}.xlsx", global_var::StoreExcelDir, SafeFileName(attachFileName));
    auto wb = excelService->GetFile();
    Error err = wb ? wb->SaveAs(fileName) : Error::Msg("no workbook");
    if (err) {
      client::Default().Error(fmt::format("store excel:[{}] error:[{}]", fileName, err.message()));
      return;
    }
  }
  if (txtService) {
    fileName = fmt::format("{}/{}.txt", global_var::StoreTxtDir, SafeFileName(attachFileName));
    if (Error err = WriteTextFile(fileName, txtService->GetContent())) {
      client::Default().Error(fmt::format("store txt:[{}] error:[{}]", fileName, err.message()));
      return;
    }
  }
  if (epubService) {
    std::string title = epubService->GetTitle();
    std::string name = SafeFileName(title.empty() ? attachFileName : title);
    std::string dir = global_var::StoreEpubDir();
    fileName = fmt::format("{}/{}.epub", dir, name);
    auto book = epubService->GetEpub(ctx);
    if (!book.ok()) {
      client::Default().Error(fmt::format("store epub:[{}] GetEpub error:[{}]", fileName, book.err.message()));
      return;
    }
    auto claimed = ClaimFreeFile(dir, name, ".epub");
    Error err = claimed.err;
    if (!err) {
      fileName = claimed.value;
      err = book.value->Write(fileName);
      if (err) ::unlink(fileName.c_str());  // the claimed name is free again
    }
    if (err) {
      client::Default().Error(fmt::format("store epub:[{}] error:[{}]", fileName, err.message()));
    }
  }
}

void Dependencies::Recycle() {
  specificTableService = nullptr;
  excelService.reset();
  txtService.reset();
  epubService.reset();
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store

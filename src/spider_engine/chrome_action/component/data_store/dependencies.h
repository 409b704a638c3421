// The writers of one run, each created on first use, and the file written when the run ends.
// Batches of one run are stored one at a time, so the lazy creation needs no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dal/epub/service.h"
#include "dal/excel/service.h"
#include "dal/specific_table/service.h"
#include "dal/txt/service.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {

// Gives the MySQL service when a store first needs it (opening the database is left to then).
using MysqlSource = std::function<dal::specific_table::Service*()>;

class Dependencies {
 public:
  explicit Dependencies(MysqlSource mysql = nullptr) : mysql_(std::move(mysql)) {}
  Dependencies(const Dependencies&) = delete;
  Dependencies& operator=(const Dependencies&) = delete;

  // The run's MySQL service; null when the run was given none.
  dal::specific_table::Service* GetSpecificTableService();
  dal::excel::Service* GetExcelService();
  dal::txt::Service* GetTxtService();
  dal::epub::Service* GetEpubService();

  // Writes the run's workbook, text book and EPUB book, in that order, under their folders; a
  // failed write is logged and stops there. No file replaces one already in its folder: each
  // takes the first free name of "<name>.xlsx", "<name>-2.xlsx", ... (the book's title names an
  // EPUB book), claimed atomically against other runs, and shows under it only once written
  // whole; a failed write leaves nothing behind and is not the attachment. Call once, after the
  // last batch; waits on the way (the EPUB cover's retry pauses) end with `ctx`.
  void StoreAttachFile(const std::string& attachFileName,
                       const utils::ContextPtr& ctx = utils::Context::Background());
  // The full path of the last file StoreAttachFile wrote whole (empty before, and when none was).
  std::string GetAttachFileName() const { return fileName; }
  // Drops every writer; the next use creates new ones.
  void Recycle();

 private:
  MysqlSource mysql_;
  dal::specific_table::Service* specificTableService = nullptr;
  std::unique_ptr<dal::excel::Service> excelService;
  std::unique_ptr<dal::txt::Service> txtService;
  std::unique_ptr<dal::epub::Service> epubService;
  std::string fileName;
};

}  // namespace trawlmate::spider_engine::chrome_action::component::data_store

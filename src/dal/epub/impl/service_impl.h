/*
 * Declares the writer that gathers rows through Append and hands them over as one book through
 * GetEpub, which leaves it empty.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "dal/epub/service.h"

namespace trawlmate::dal::epub::impl {

class ServiceImpl : public Service {
 public:
  ServiceImpl(std::string fieldSplit, std::string title);

  void Append(const std::string& table, const std::vector<std::string>& createFields,
              const ValueMap& row, const std::vector<int>& indexArr) override;
  std::string GetTitle() override;
  Result<std::unique_ptr<Book>> GetEpub(const utils::ContextPtr& ctx) override;

 private:
  void clear();

  std::map<std::string, std::string> overviewMap;
  std::map<std::string, std::string> contentMap;
  std::map<std::string, std::string> chapterMap;
  // Guards overviewMap and title; chapterLock guards the other two maps. Code needing both takes
  // them in one scoped_lock.
  std::mutex overviewLock;
  std::mutex chapterLock;
  std::string fieldSplit;
  std::string title;
};

}  // namespace trawlmate::dal::epub::impl

/*
 * Holds the text collected for one book, with a separate lock for the overview fields and for the
 * chapters, so batches of the two kinds don't wait for each other.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "dal/txt/service.h"

namespace trawlmate::dal::txt::impl {

class ServiceImpl : public Service {
 public:
  ServiceImpl(std::string fieldSplit, std::string titleSplit);

  void Append(const std::string& table, const std::vector<std::string>& createFields,
              const std::vector<ValueMap>& rows, const std::vector<int>& indexArr) override;
  std::string GetContent() override;

 private:
  std::map<std::string, std::string> overviewMap;
  std::map<std::string, std::string> chapterMap;
  // Never held together with chapterLock: GetContent releases this one before taking the other.
  std::mutex overviewLock;
  std::mutex chapterLock;
  std::string fieldSplit;
  std::string titleSplit;
};

}  // namespace trawlmate::dal::txt::impl

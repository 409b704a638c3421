// The EPUB book of a run: the first "overview" row gives title, author, status, description and
// cover; "chapter" rows give chapter names and bodies keyed by the batch's position list. GetEpub
// assembles the book once, with the chapters in reading order, and empties the writer; the
// pauses between attempts to fetch the cover end with `ctx`. All text is escaped as XHTML text,
// so markup or invalid UTF-8 in a chapter cannot break the book.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dal/epub/book.h"
#include "utils/context/context.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::dal::epub {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Append(const std::string& table, const std::vector<std::string>& createFields,
                      const ValueMap& row, const std::vector<int>& indexArr) = 0;
  virtual std::string GetTitle() = 0;
  virtual Result<std::unique_ptr<Book>> GetEpub(const utils::ContextPtr& ctx) = 0;
};

}  // namespace trawlmate::dal::epub

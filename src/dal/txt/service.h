// The plain-text book of a run: the "overview" table gives the description fields (the first
// overview row of a run counts), the "chapter" table gives chapter texts keyed by the batch's
// position list, and GetContent assembles the book with the chapters in reading order.
#pragma once

#include <string>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::dal::txt {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Append(const std::string& table, const std::vector<std::string>& createFields,
                      const std::vector<ValueMap>& rows, const std::vector<int>& indexArr) = 0;
  virtual std::string GetContent() = 0;
};

}  // namespace trawlmate::dal::txt

// Results of the two page-turning actions, filled by the page-turning component and read by the
// action service.
#pragma once

#include <string>

namespace trawlmate::spider_engine::chrome_action::model::result {

struct CheckAndTurnPageResult {
  bool HasTargetPage = false;  // the in-page turn reached its target page
};

struct GetNextPageResult {
  std::string NextPageUrl;  // empty when there is no next page
};

}  // namespace trawlmate::spider_engine::chrome_action::model::result

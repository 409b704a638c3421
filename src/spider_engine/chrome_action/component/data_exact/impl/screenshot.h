// The screenshot helper of the two image components: the element a JavaScript path yields, as a
// PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "spider_engine/browser/browser.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

// A PNG of the element the JavaScript path yields, once visible (see browser::ScreenshotElement).
Result<std::string> ShotElement(browser::BrowserTab& tab, const std::string& sel_key);

// "data:image;base64,<png>"
std::string ImageDataUrl(std::string_view png);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

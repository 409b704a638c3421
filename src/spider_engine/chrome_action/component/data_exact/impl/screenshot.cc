/*
 * Turns a page element into text that can be stored like other values: one function waits until
 * the element is visible and takes its picture, the other wraps the PNG bytes in a Base64 data
 * URL.
 */
#include "spider_engine/chrome_action/component/data_exact/impl/screenshot.h"

#include <fmt/format.h>

#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

Result<std::string> ShotElement(browser::BrowserTab& tab, const std::string& sel_key) {
  auto el = browser::WaitElement(tab, sel_key, browser::WaitFor::kVisible);
  if (el.err) return el.err;
  return browser::ScreenshotElement(tab, el.value);
}

std::string ImageDataUrl(std::string_view png) {
  return fmt::format("data:image;base64,{}", plugin::file_download::Base64Encode(png));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

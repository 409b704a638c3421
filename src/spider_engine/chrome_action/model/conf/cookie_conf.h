// One cookie entry of a task definition or of a tab.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::model::conf {

struct CookieConf {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  std::optional<bool> Secure;
  std::optional<int64_t> Expires;

  void Decode(Decoder& d);
};

}  // namespace trawlmate::spider_engine::chrome_action::model::conf

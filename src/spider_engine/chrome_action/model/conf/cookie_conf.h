// One cookie entry of a task definition, of the "cookie" user action, or read back from a page.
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
  std::optional<int64_t> Expires;  // seconds from the moment the set action is built

  void Decode(trawlmate::Decoder& d) {
    d.Field("name", &Name)
        .Field("value", &Value)
        .Field("domain", &Domain)
        .Field("path", &Path)
        .Field("secure", &Secure)
        .Field("expires", &Expires);
  }

  friend bool operator==(const CookieConf&, const CookieConf&) = default;
};

}  // namespace trawlmate::spider_engine::chrome_action::model::conf

// Page cookies: before navigation, the definition's cookies merged with the parent's are set in
// the browser; after the steps, the open page's cookies are read back for the sub-tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "utils/clock/clock.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::page_cookie {

using model::conf::CookieConf;

// A cookie set without its own expiry lives this long.
inline constexpr int64_t kDefaultCookieLifeSeconds = 360LL * 24 * 3600;

// Merged by name: the configured cookies in order (a later one replaces an earlier one), then the
// parent's cookies whose name is not yet present (the first of a name wins).
std::vector<CookieConf> MergeByName(const std::vector<CookieConf>& configured,
                                    const std::vector<CookieConf>& parent);
// Network.setCookies parameters; `built` is the moment the action was built (expiries count from
// it, the default one is 360 days after it).
Value CookieParams(const std::vector<CookieConf>& cookies, utils::clock::WallTime built);

class CookieConfs {
 public:
  std::vector<CookieConf> Cookies;

  // Decoding only; a failure is logged with the task id and returned.
  Error DecodeAndCheck(const Value& conf, int64_t task_id);
  // Sets the merged cookies in one call; empty when there is no cookie at all.
  browser::Action SetCookiesAction(const Value& context_map,
                                   const std::vector<CookieConf>& parent_cookies) const;
  // Appends the open page's cookies (name, value, domain, path, secure) to `current`.
  browser::Action GetCookiesAction(const Value& context_map,
                                   std::shared_ptr<std::vector<CookieConf>> current) const;
};

}  // namespace trawlmate::spider_engine::chrome_action::component::page_cookie

/*
 * Merges configured and inherited cookies, and builds browser actions that set them in a tab or
 * read the tab's cookies back. The actions run after the method returns, so they capture what they
 * need by value or shared pointer. Failures are logged with the task's fields and returned.
 */
#include "spider_engine/chrome_action/component/page_cookie/page_cookie.h"

#include <cmath>

#include "client/log.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::page_cookie {

// Matches by name alone, ignoring domain and path. Configured a=1, a=2 with parent a=3, b=4 gives
// a=2, b=4: the later configured entry wins in the first one's place, and a parent only fills
// missing names.
std::vector<CookieConf> MergeByName(const std::vector<CookieConf>& configured,
                                    const std::vector<CookieConf>& parent) {
  std::vector<CookieConf> out;
  auto place = [&](const CookieConf& c) -> CookieConf* {
    for (auto& o : out) {
      if (o.Name == c.Name) return &o;
    }
    return nullptr;
  };
  for (const auto& c : configured) {
    if (CookieConf* o = place(c)) {
      *o = c;
    } else {
      out.push_back(c);
    }
  }
  for (const auto& c : parent) {
    if (place(c) == nullptr) out.push_back(c);
  }
  return out;
}

Value CookieParams(const std::vector<CookieConf>& cookies, utils::clock::WallTime built) {
  double now = std::chrono::duration<double>(built.time_since_epoch()).count();
  Value params = Value::array();
  for (const auto& c : cookies) {
    Value p{{"name", c.Name}, {"value", c.Value}, {"domain", c.Domain}, {"path", c.Path}};
    if (c.Secure) p["secure"] = *c.Secure;
    // Expires is a lifetime in seconds, turned into an absolute time: built at 1000.7 with a
    // lifetime of 60 gives 1060.
    p["expires"] = std::floor(now) + static_cast<double>(c.Expires ? *c.Expires : kDefaultCookieLifeSeconds);
    params.push_back(std::move(p));
  }
  return params;
}

Error CookieConfs::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("cookies", &Cookies);
  return FinishDecode(d, "CookieConfs.DecodeAndCheckConf", task_id);
}

browser::Action CookieConfs::SetCookiesAction(const Value& context_map,
                                              const std::vector<CookieConf>& parent_cookies) const {
  auto merged = MergeByName(Cookies, parent_cookies);
  // With nothing to set, the returned action is empty, so callers must test it before calling it.
  if (merged.empty()) return nullptr;
  // Lifetimes count from here, when the action is built, not from when it runs.
  Value params = CookieParams(merged, utils::clock::Now());
  return [params = std::move(params), context_map](browser::BrowserTab& tab) -> Error {
    if (Error err = browser::SetCookies(tab, params)) {
      client::DealCookieLog().Error(
          fmt::format("[CookieConfs.SetCookiesAction] network.SetCookies error:[{}]", err.message()),
          ContextLogFields(context_map));
      return err;
    }
    return Error();
  };
}

browser::Action CookieConfs::GetCookiesAction(
    const Value& context_map, std::shared_ptr<std::vector<CookieConf>> current) const {
  return [context_map, current](browser::BrowserTab& tab) -> Error {
    auto r = browser::GetCookies(tab);
    if (r.err) {
      client::DealCookieLog().Error(
          fmt::format("[CookieConfs.GetCookiesAction] network.GetCookies error:[{}]", r.err.message()),
          ContextLogFields(context_map));
      return r.err;
    }
    for (const auto& c : r.value) {
      CookieConf conf;
      conf.Name = c.value("name", "");
      conf.Value = c.value("value", "");
      conf.Domain = c.value("domain", "");
      conf.Path = c.value("path", "");
      conf.Secure = c.value("secure", false);
      // Appends without clearing, so entries already in the shared list stay. The expiry isn't
      // copied from the browser.
      current->push_back(std::move(conf));
    }
    return Error();
  };
}

}  // namespace trawlmate::spider_engine::chrome_action::component::page_cookie

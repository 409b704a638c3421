// User actions: the steps of a task definition besides extraction (viewport, cookies,
// navigation, click, input, sleep, waits for an element, scroll). Each type decodes and checks
// its keys once at load (`DecodeAndCheck`) and builds a fresh page action for every execution
// (`GetAction`); an empty action means there is nothing to run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "spider_engine/chrome_action/model/param/action_param.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::user_action {

using model::conf::CookieConf;
using model::param::ActionParam;

class Service {
 public:
  virtual ~Service() = default;
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  virtual browser::Action GetAction(const ActionParam& param) = 0;
};

// A fresh component for `action_tag` with its DecodeAndCheck run; both come back. An unknown
// tag yields no component and "user_action.GetService error, actionTag:[%s] not configed".
Result<std::shared_ptr<Service>> GetService(std::string_view action_tag, const Value& conf,
                                            int64_t task_id);

struct PageScaleConf : Service {
  std::optional<int64_t> PageWidth;
  std::optional<int64_t> PageHeight;
  std::optional<double> PageScale;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct CookieConfs : Service {
  std::vector<CookieConf> Cookies;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct NavigateConf : Service {
  std::string Url;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct ClickConf : Service {
  std::string SelKey;
  std::optional<std::string> CheckKey;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct InputConf : Service {
  std::string SelKey;
  std::optional<std::string> CheckKey;
  std::string Value;
  Error DecodeAndCheck(const trawlmate::Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct SleepConf : Service {
  int32_t SleepTime = 0;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct WaitSelVisibleConf : Service {
  std::string SelKey;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct WaitSelNotVisibleConf : Service {
  std::string SelKey;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

struct ScrollConf : Service {
  std::string SelKey;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action GetAction(const ActionParam& param) override;
};

// The one-shot status slot of a navigation: room for one status; closing twice is harmless.
class StatusCodeChan {
 public:
  // Puts the status if the slot is still open, then closes it.
  void PutAndClose(int64_t status);
  void Close();
  // Waits, letting the tab's events in, until a status is there, the slot closed empty, `until`,
  // the end of the tab's deadline context or of its page; the status if any.
  std::optional<int64_t> WaitUntil(browser::BrowserTab& tab, utils::clock::SteadyTime until);

 private:
  std::mutex mu;
  std::optional<int64_t> ch;
  int32_t inc = 0;
};

// A host's back-off shared between the processes of a cluster: `publish` (set once at start) is
// told of each back-off this process starts; HoldHost holds the host here for a back-off
// started elsewhere.
void OnHostBackOff(std::function<void(const std::string& host, utils::clock::Duration wait)> publish);
void HoldHost(const std::string& host, utils::clock::Duration wait);

// The page loads' politeness of the service's settings alone.
model::param::HostPolicy ServiceHostPolicy();

// The navigation step on its own, for callers that hold a URL. The page load waits at its host's
// gate under `policy` (the service's settings without one); with robots obeyed, a page the
// site's robots.txt forbids is not loaded (kDisallowed). A 429 or 503 answer puts the host in
// back-off and fails with that status.
Error RunNavigate(browser::BrowserTab& tab, const std::string& url);
Error RunNavigate(browser::BrowserTab& tab, const std::string& url,
                  const model::param::HostPolicy& policy);

}  // namespace trawlmate::spider_engine::chrome_action::component::user_action

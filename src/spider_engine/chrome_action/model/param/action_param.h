// What a component needs of one execution to build its page actions. Starts with the fields the
// user actions and the page cookies use; the per-execution record of the engine grows from here.
#pragma once

#include <memory>
#include <vector>

#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::model::param {

struct ActionParam {
  // "task_id", "describe", "biz_id", "depth" of the execution.
  trawlmate::Value ContextMap = trawlmate::Value::object();
  // Cookies handed down by the parent task.
  std::vector<conf::CookieConf> ParentCookies;
  // The page's cookies read back after the steps; shared with the page actions that fill it.
  std::shared_ptr<std::vector<conf::CookieConf>> CurrentCookies =
      std::make_shared<std::vector<conf::CookieConf>>();
};

}  // namespace trawlmate::spider_engine::chrome_action::model::param

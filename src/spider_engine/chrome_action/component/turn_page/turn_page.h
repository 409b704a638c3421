// Page turning: the "turn_page" rule of a definition. "single_page_turn" turns an in-page pager
// to the target page (the biz id) by script; "static_page_get_next_url" reads the next page's URL
// by script; "static_page_turn" checks for a next page and clicks its control. Components are
// built and checked once at load (`GetService`) and read-only afterwards; each execution gets
// fresh page actions that write into the caller's result records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/result/turn_page_result.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::turn_page {

using model::result::CheckAndTurnPageResult;
using model::result::GetNextPageResult;
using utils::context_map::ContextMap;

inline constexpr const char* kSinglePageTurn = "single_page_turn";
inline constexpr const char* kStaticPageTurn = "static_page_turn";
inline constexpr const char* kStaticPageGetNextUrl = "static_page_get_next_url";

// Attempts of every scripted step.
inline constexpr int kTurnPageAttempts = 10;

// Told of each failed attempt of a scripted step that will be tried again: the retry's number
// (from 1), the most retries, the attempt's error.
using RetryListener = std::function<void(int retry, int retries, const Error& err)>;

class Service {
 public:
  virtual ~Service() = default;
  // Decodes the "turn_page" object; decode failures are logged on the configuration-check channel.
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  // The action that checks for the target page and turns to it, writing `result`; empty when the
  // component has nothing to run. `result` must outlive the action's run.
  virtual browser::Action CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                                 const ContextMap& context_map,
                                                 const RetryListener& on_retry = nullptr) const = 0;
  // The action that reads the next page's URL into `result`; empty when not supported.
  virtual browser::Action GetNextPageAction(GetNextPageResult* result,
                                            const ContextMap& context_map,
                                            const RetryListener& on_retry = nullptr) const = 0;
};

using ServicePtr = std::shared_ptr<Service>;

struct SinglePageTurnConf : Service {
  std::string CheckAndTurnTargetPageJs;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                         const ContextMap& context_map,
                                         const RetryListener& on_retry = nullptr) const override;
  browser::Action GetNextPageAction(GetNextPageResult* result,
                                    const ContextMap& context_map,
                                    const RetryListener& on_retry = nullptr) const override;
};

struct StaticPageTurnConf : Service {
  std::string CheckHasTargetJs;
  std::string CLick;  // expression yielding the element to click
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                         const ContextMap& context_map,
                                         const RetryListener& on_retry = nullptr) const override;
  browser::Action GetNextPageAction(GetNextPageResult* result,
                                    const ContextMap& context_map,
                                    const RetryListener& on_retry = nullptr) const override;
};

struct StaticPageGetNextUrl : Service {
  std::string GetNextPageUrlJs;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  browser::Action CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                         const ContextMap& context_map,
                                         const RetryListener& on_retry = nullptr) const override;
  browser::Action GetNextPageAction(GetNextPageResult* result,
                                    const ContextMap& context_map,
                                    const RetryListener& on_retry = nullptr) const override;
};

// A fresh component for the tag with its DecodeAndCheck run (both come back); an unknown tag
// yields no component and "turn_page.GetService error, turnPageTag:[%s] not configed".
Result<ServicePtr> GetService(std::string_view turn_page_tag, const Value& conf, int64_t task_id);

// Every "$target_page" of the script replaced by the target page.
std::string ReplaceTargetPage(const std::string& js, const std::string& target_page);

}  // namespace trawlmate::spider_engine::chrome_action::component::turn_page

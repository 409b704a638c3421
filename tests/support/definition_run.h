// One execution of a registered task definition on a fresh tab, as the engine runs a task, with
// what it collected copied out before its records go back to their pools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/service.h"
#include "utils/value/value.h"

namespace trawlmate::testing {

namespace result = spider_engine::chrome_action::model::result;

struct DefinitionOutcome {
  Error err;
  result::TableFieldMap fields;
  std::vector<result::TableRows> list_to_row;
  std::vector<result::SubTaskResult> subs;
  std::vector<spider_engine::chrome_action::CookieConf> cookies;
  std::vector<std::string> faults;  // missing fields, value-check hits, optimizer failures

  // A field's value, or null when absent.
  const Value* Find(const std::string& table, const std::string& name) const;
  // A field as text: "" when absent or null, JSON text when not a string.
  std::string Text(const std::string& table, const std::string& name) const;
  // The items of a field that holds a list as JSON text (empty when absent or not a list).
  Value Items(const std::string& table, const std::string& name) const;
  // The rows every list step collected for `table`.
  std::vector<result::Row> Rows(const std::string& table) const;
  // The rows of every table.
  std::vector<Value> AllRows() const;
};

// Copies what one run of page actions collected into `out`.
void TakeRunResult(const spider_engine::chrome_action::ChromeRunResult& r, DefinitionOutcome& out);

// Runs definition `id` with `biz_id` on a new tab of `browser`; `then` runs on the same tab
// afterwards when the execution succeeded.
DefinitionOutcome RunDefinition(
    spider_engine::browser::Browser& browser, int64_t id, const std::string& biz_id,
    std::vector<spider_engine::chrome_action::CookieConf> cookies = {}, int32_t depth = 1,
    const std::function<void(const spider_engine::chrome_action::ServicePtr&,
                             spider_engine::browser::BrowserTab&)>& then = nullptr);

// The child run a sub-task asks for, with the parent's cookies when it wants them.
DefinitionOutcome RunChild(spider_engine::browser::Browser& browser,
                           const DefinitionOutcome& parent, const result::SubTaskResult& sub);

}  // namespace trawlmate::testing

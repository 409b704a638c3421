/*
 * Runs one task definition on a new tab and turns its result into plain values a test can inspect.
 * RunDefinition looks up the service, runs it and hands the result to TakeRunResult, which copies
 * the collected data and flattens the three problem maps into one list of fault texts. The
 * accessors then read only those copies, and RunChild feeds a recorded sub-task back into
 * RunDefinition.
 */
#include "support/definition_run.h"
#include "support/loaded_definitions.h"

#include <chrono>
#include <utility>

#include "spider_engine/chrome_action/registry.h"

namespace trawlmate::testing {

namespace chrome_action = spider_engine::chrome_action;

const Value* DefinitionOutcome::Find(const std::string& table, const std::string& name) const {
  auto t = fields.find(table);
  if (t == fields.end()) return nullptr;
  auto f = t->second.find(name);
  return f == t->second.end() ? nullptr : &f->second;
}

std::string DefinitionOutcome::Text(const std::string& table, const std::string& name) const {
  const Value* v = Find(table, name);
  if (v == nullptr || v->is_null()) return "";
  // Strings come back without JSON quotes, while a number 5 becomes "5" and a list its JSON text.
  return v->is_string() ? v->get<std::string>() : v->dump();
}

Value DefinitionOutcome::Items(const std::string& table, const std::string& name) const {
  // Going through text accepts both forms of a list: one stored as a JSON string and one stored as
  // a real array, which Text dumps first.
  std::string text = Text(table, name);
  if (text.empty()) return Value::array();
  Value items = Value::parse(text);
  return items.is_array() ? items : Value::array();
}

std::vector<result::Row> DefinitionOutcome::Rows(const std::string& table) const {
  std::vector<result::Row> out;
  for (const auto& entry : list_to_row) {
    // Several list steps may fill the same table; their rows are joined in step order, and steps
    // without the table are skipped.
    if (auto it = entry.find(table); it != entry.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

std::vector<Value> DefinitionOutcome::AllRows() const {
  std::vector<Value> out;
  for (const auto& entry : list_to_row) {
    for (const auto& [table, rows] : entry) {
      for (const auto& row : rows) out.push_back(Value(row));
    }
  }
  return out;
}

void TakeRunResult(const chrome_action::ChromeRunResult& r, DefinitionOutcome& out) {
  out.err = r.err;
  out.subs = r.SubTaskResults;
  out.cookies = r.Cookies;
  // Error, sub-tasks and cookies are already copied here, so a run without an exact result still
  // reports them.
  if (!r.ExactResult) return;
  out.fields = r.ExactResult->FieldResultMap;
  out.list_to_row = r.ExactResult->ListToRowArr;
  for (const auto& [table, labels] : r.ExactResult->FieldNotExistMap) {
    // A label "title" absent from table "movie" is recorded as "missing movie:title".
    for (const auto& l : labels) out.faults.push_back("missing " + table + ":" + l);
  }
  for (const auto& [check, labels] : r.ExactResult->ValueCheckMap) {
    for (const auto& l : labels) out.faults.push_back(check + " hit " + l);
  }
  for (const auto& [optimizer, errs] : r.ExactResult->OptimizeErrMap) {
    for (const auto& [label, text] : errs)
      out.faults.push_back(optimizer + " " + label + ": " + text);
  }
}

DefinitionOutcome RunDefinition(
    spider_engine::browser::Browser& browser, int64_t id, const std::string& biz_id,
    std::vector<chrome_action::CookieConf> cookies, int32_t depth,
    const std::function<void(const chrome_action::ServicePtr&,
                             spider_engine::browser::BrowserTab&)>& then) {
  DefinitionOutcome out;
  // An id without a service returns its error before any tab is opened.
  auto s = testing::LoadedDefinitions()->Service(id);
  if (s.err) {
    out.err = s.err;
    return out;
  }
  auto tab = browser.NewTabWithTimeout(std::chrono::seconds(120));
  auto param = chrome_action::model::param::NewGetActionParam(s.value->GetContextMap(biz_id, depth),
                                                              std::move(cookies), nullptr, nullptr,
                                                              result::NewSubTaskDeqResult());
  TakeRunResult(s.value->ChromeRun(*tab, *param), out);
  // The result has been copied by now, so what `then` does on the tab cannot change the outcome.
  // It has to come before the cancel, while the tab is still usable.
  if (then && !out.err) then(s.value, *tab);
  tab->ContextCancel();
  return out;
}

DefinitionOutcome RunChild(spider_engine::browser::Browser& browser,
                           const DefinitionOutcome& parent, const result::SubTaskResult& sub) {
  return RunDefinition(
      browser, sub.TaskId, sub.BizId,
      sub.UseParentCookie ? parent.cookies : std::vector<chrome_action::CookieConf>{}, sub.Depth);
}

}  // namespace trawlmate::testing

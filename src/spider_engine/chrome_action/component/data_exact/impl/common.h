// Pieces shared by the five extraction components: the per-property configuration, the nested
// checks run at load, the evaluation helpers, the value pipeline (checks, optimizers) run for
// every extracted value, and the page-bound download and screenshot operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/log.h"
#include "spider_engine/browser/browser.h"
#include "spider_engine/chrome_action/model/result/data_exact_result.h"
#include "spider_engine/chrome_action/model/result/sub_task_result.h"
#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/decode/decoder.h"
#include "utils/download_file/download_file.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace result = model::result;
namespace cm = utils::context_map;

struct SubTaskConf {
  int64_t TaskId = 0;
  std::optional<int64_t> LimitNum;
  std::optional<bool> UseParentCookie;

  void Decode(Decoder& d);
};

// One extracted value's rule: the "field" step itself, or one property of a list item.
struct FieldConf {
  std::string SelKey;
  std::optional<std::string> CheckKey;
  std::string FieldName;
  std::vector<ValueMap> ValueChecks;
  std::vector<ValueMap> Optimizers;
  std::optional<SubTaskConf> SubTask;
  ValueMap FileDownload;

  void Decode(Decoder& d);
};

// Logs `msg` to the channel with the field "task_id" and returns it as the error.
Error ConfError(const client::Logger& log, std::string msg, int64_t task_id);

// The nested checks of one value rule; every error is appended. `prefix` opens the value-check
// messages ("[FieldExactConf.SubNodeCheck]" and the like).
void CheckFieldNodes(const FieldConf& f, std::string_view prefix, int64_t task_id,
                     std::vector<Error>* errs);

// `text` with every "$index" replaced by the index in decimal.
std::string ReplaceIndex(std::string_view text, int64_t index);

// The *Evaluate* step into a JSON value: undefined and null become null.
Result<Value> EvaluateAny(browser::BrowserTab& tab, const std::string& expression);

// %v of a value in messages: text as it is, numbers in their short form, lists and maps spelled out.
std::string FormatV(const Value& v);

// The general log with the context map's fields.
void LogError(const cm::ContextMap& context_map, const std::string& msg);

// The "field not exist" line of the missing-field channel.
void LogFieldNotExist(const cm::ContextMap& context_map, std::string_view table,
                      std::string_view field);

// Where one value is recorded in the statistics.
struct ValueLabels {
  result::OptName table;
  result::OptName module;
  std::string label;
};

// Value checks then optimizers on one value. The result is the final value; nullopt (with no
// error) when an optimizer failed and the failure is recorded, so the caller drops what it built;
// an error ends the action.
Result<std::optional<Value>> RunValuePipeline(const utils::ContextPtr& ctx, const FieldConf& f,
                                              const Value& raw, const ValueLabels& labels,
                                              result::DataExactResult* exact_result,
                                              const cm::ContextMap& context_map);

// Offers the value's text form as a sub-task of the rule.
void OfferSubTask(const SubTaskConf& st, const Value& value, const cm::ContextMap& context_map,
                  result::SubTaskDeqResult* deq, std::vector<result::SubTaskResult>* results);

// Runs the property's download rule on the value inside the tab's page. Failures are logged with
// `prefix` ("[FieldExactConf.DataExact]" and the like) and give nullopt.
std::optional<Value> DownloadValue(browser::BrowserTab& tab, const FieldConf& f, const Value& value,
                                   std::string_view prefix, const cm::ContextMap& context_map);

// The body reads of one download. They use the tab, so the download closes the set before it
// returns: reads asked for later are dropped, running ones are waited for (they end at the latest
// with the tab's deadline).
class BodyJobs : public std::enable_shared_from_this<BodyJobs> {
 public:
  void Spawn(std::function<void()> job);
  void CloseAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

// The download hooks of a tab: its network events, the page's evaluation, response bodies read
// on a worker off the connection's reader thread.
utils::download_file::PageHooks TabPageHooks(browser::BrowserTab& tab, const std::shared_ptr<BodyJobs>& jobs);

// A PNG of the element the JavaScript path yields, once visible: its bounding client rectangle
// relative to the document element, rounded to whole pixels, captured from the surface beyond the
// viewport at scale 1.
Result<std::string> ShotElement(browser::BrowserTab& tab, const std::string& sel_key);

// "data:image;base64,<png>"
std::string ImageDataUrl(std::string_view png);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

// One decoded task definition (`TaskConf`) and the sub-task reference (`SubTaskConf`).
//
// A definition is decoded from its JSON text strictly: a top-level key (or a cookie key) holding a
// value of the wrong JSON kind, or a fraction where an integer is expected, fails the whole file.
// Keys are matched exactly, else without regard to letter case; unknown keys and null values are
// ignored (a key audit active on the thread records them, see utils/decode/key_audit.h). The
// free-form parts ("user_actions", "turn_page", "data_store_conf") are kept as
// dynamic values with every number as a 64-bit float, and their components decode them later with
// the lenient component decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spider_engine/chrome_action/model/conf/cookie_conf.h"
#include "utils/clock/clock.h"
#include "utils/context_map/context_map.h"
#include "utils/decode/decoder.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::model::conf {

// Values of "task_type".
inline constexpr int32_t NormalTask = 0;
inline constexpr int32_t LimitPageTask = 1;
inline constexpr int32_t NoLimitPageTask = 2;

// Viewport used when a key is absent or not positive.
inline constexpr int64_t kDefaultPageWidth = 1080;
inline constexpr int64_t kDefaultPageHeight = 2560;
inline constexpr double kDefaultPageScale = 1.0;

inline constexpr std::string_view kBizIdPlaceholder = "$biz_id";

// Replaces the first "$biz_id" of a URL template by the biz id; later ones stay. A template
// without the placeholder comes back unchanged.
std::string ReplaceBizId(std::string_view url_template, std::string_view biz_id);

// The "sub_task" object of a field or list property.
struct SubTaskConf {
  int64_t TaskId = 0;
  std::optional<int64_t> LimitNum;        // absent or not positive: no limit
  std::optional<bool> UseParentCookie;    // absent: true

  void Decode(Decoder& d);
};

struct TaskConf {
  int64_t TaskId = 0;
  int32_t TaskType = 0;
  std::string Describe;
  std::string BizId;
  std::string Url;
  std::optional<int64_t> PageWidth;
  std::optional<int64_t> PageHeight;
  std::optional<double> PageScale;
  // Seconds: a shorter time limit than the engine's for the tab of one page (0 or less: none).
  std::optional<int64_t> TabTimeout;
  // Politeness asked for by the definition, on top of the service's: fewer page loads of one
  // host at once, a longer delay between two (seconds), robots.txt obeyed.
  std::optional<int64_t> HostConcurrency;
  std::optional<double> HostDelay;
  std::optional<bool> ObeyRobots;
  std::vector<CookieConf> Cookies;
  ValueList UserActions;   // each element a map (or null)
  ValueMap TurnPage;
  std::optional<ValueMap> DataStoreConf;

  // Filled by the registry, never read from the file: the file the definition came from
  // ("all_task_json/1.json", or a path under the definition folder), and by its check.
  std::string SourcePath;
  std::vector<int64_t> SubTaskIds;
  std::optional<std::string> DataStoreTag;

  // Decodes one definition file. The error text is the decoder's message.
  static Result<TaskConf> FromJson(std::string_view json_text);

  // A new context map for one execution.
  utils::context_map::ContextMap GetContextMap(const std::string& biz_id, int32_t depth) const;
  // {"page_width", "page_height", "page_scale"}, each only when the field is present.
  Value PageScaleMap() const;
  // {"cookies": [ {name, value, domain, path, secure?, expires?}, ... ]}.
  Value CookieMap() const;
  // {"url": the URL template}.
  Value NavigateMap() const;
  // "turn_page" is non-empty and its "type" is the text "single_page_turn".
  bool IsDynamic() const;

  // The viewport with the defaults applied.
  int64_t ViewportWidth() const;
  int64_t ViewportHeight() const;
  double ViewportScale() const;
  // The time limit of a tab of this definition whose engine limit is `fallback`: `tab_timeout`
  // when it is given and shorter.
  utils::clock::Duration TabLimit(utils::clock::Duration fallback) const;

  // Stores the sub-task ids that the extraction steps name, in ascending order with duplicates
  // kept (a stable sort of the ids in the order the steps name them). Left unchanged when empty.
  void SetSubTaskIds(std::vector<int64_t> ids);
  // The text form (shared conversion) of "data_store_conf"."type" when the object has that key;
  // the registry stores it as `DataStoreTag`.
  std::optional<std::string> DataStoreTypeText() const;
};

}  // namespace trawlmate::spider_engine::chrome_action::model::conf

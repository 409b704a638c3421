// Value optimizers: clean an extracted value before it is offered as a sub-task and stored. A
// field lists them under "optimizers"; each map's "optimizer" key names the type. They run in
// list order, each taking the previous output.
//
// A failed `DoOptimize` is logged to the optimizer log and returned; the caller records it and
// drops the value. A regular expression that does not compile throws (an abort): the tab's run
// wrapper turns it into the run's error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize {

inline constexpr const char* kAddPrefix = "add_prefix";
inline constexpr const char* kReplaceStr = "replace_str";
inline constexpr const char* kRegex = "regex";
inline constexpr const char* kRegexSubString = "regex_sub_string";
inline constexpr const char* kConverter = "converter";
inline constexpr const char* kShortMagnet = "short_magnet";

class OptimizeService {
 public:
  virtual ~OptimizeService() = default;
  // Decodes the optimizer's own keys (others, "optimizer" included, are ignored) and checks them;
  // failures are logged to the configuration-check log with the field "task_id" and returned.
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  // The field name and the context map only feed the log.
  virtual Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                                   const Value& input,
                                   const utils::context_map::ContextMap& context_map) const = 0;
};

using OptimizeServicePtr = std::shared_ptr<OptimizeService>;

// A fresh optimizer of the type with its DecodeAndCheck already run (the component comes back
// together with that error); an unknown type yields no component and
// "data_optimize.GetService error, optimizeTag:[%s] not configed".
Result<OptimizeServicePtr> GetService(std::string_view optimize_tag, const Value& conf,
                                      int64_t task_id);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize

// Value checks: look at an extracted value's text before any optimizer and flag it. The one type,
// "keyword", flags values containing a keyword and, when told to, stops the task's page with an
// error starting "[value_check:terminate]" (of the value-check-terminate kind), which the action
// service never retries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check {

inline constexpr const char* kKeyword = "keyword";
inline constexpr std::string_view kTerminateMark = "[value_check:terminate]";

class ValueCheckService {
 public:
  virtual ~ValueCheckService() = default;
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  // (hit, error): the error is set only for a hit that stops the task.
  virtual Result<bool> DoValueCheck(const utils::ContextPtr& ctx,
                                    const utils::context_map::ContextMap& context_map,
                                    const std::string& field_name,
                                    const std::string& input) const = 0;
};

using ValueCheckServicePtr = std::shared_ptr<ValueCheckService>;

// "keyword": a byte-wise, case-sensitive substring test.
class CheckKeyword : public ValueCheckService {
 public:
  std::string Keyword;
  bool Terminate = false;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<bool> DoValueCheck(const utils::ContextPtr& ctx,
                            const utils::context_map::ContextMap& context_map,
                            const std::string& field_name, const std::string& input) const override;
};

// A fresh check of the type with its DecodeAndCheck run (returned together with that error); an
// unknown type yields "value_check.GetService error, valueCheckTag:[%s] not configed".
Result<ValueCheckServicePtr> GetService(std::string_view value_check_tag, const Value& conf,
                                        int64_t task_id);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::value_check

// The six optimizer types behind data_optimize::GetService.
#pragma once

#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/data_optimize.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize {

// "add_prefix": text -> prefix + text.
class OptimizeAddPrefix : public OptimizeService {
 public:
  std::string Prefix;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};

// "replace_str": the first `Index` occurrences of OldStr (all when negative, none when 0).
class OptimizeReplaceStr : public OptimizeService {
 public:
  std::string OldStr;
  std::string NewStr;
  int64_t Index = 0;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};

// "regex": the leftmost match, whole.
class OptimizeRegex : public OptimizeService {
 public:
  std::string Represent;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};

// "regex_sub_string": of the leftmost match, the highest-numbered group (or the whole match).
class OptimizeRegexSubString : public OptimizeService {
 public:
  std::string Represent;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};

// "converter": leading zeros stripped from text (except "0"), then converted by type name.
class OptimizeConvert : public OptimizeService {
 public:
  std::string FieldType;
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};

// "short_magnet": a magnet text of 66 bytes or more is cut to its first 60 bytes.
class OptimizeShortMagnet : public OptimizeService {
 public:
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  Result<Value> DoOptimize(const utils::ContextPtr& ctx, const std::string& field_name,
                           const Value& input,
                           const utils::context_map::ContextMap& context_map) const override;
};



}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize

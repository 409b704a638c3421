#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/optimizers.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>

#include "client/log.h"
#include "utils/convert/convert.h"
#include "utils/decode/decoder.h"
#include "utils/strings/strings.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize {

namespace cm = utils::context_map;

namespace {

Error LoadFail(int64_t task_id, std::string msg) {
  client::TaskConfCheckLog().Error(msg, {{"taskId", task_id}});
  return Error::Msg(std::move(msg));
}

Error DecodeFail(std::string_view record, int64_t task_id, const Error& err) {
  return LoadFail(task_id, fmt::format("[{}.DecodeAndCheckConf] Decode error[{}]", record, err.message()));
}

client::Fields RunFields(const cm::ContextMap& context_map, client::Fields extra) {
  client::Fields fields = cm::GetFields(context_map);
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Compiled on every run, as the pattern may differ per definition and runs are cheap next to a
// page evaluation. An uncompilable pattern is a definition fault that no retry can mend.
std::unique_ptr<RE2> MustCompile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    throw std::runtime_error(
        fmt::format("regexp: Compile({}): error parsing regexp: {}", GoSyntax(Value(pattern)), re->error()));
  }
  return re;
}

}  // namespace

// ---- add_prefix

Error OptimizeAddPrefix::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("prefix", &Prefix);
  if (Error err = d.Finish()) return DecodeFail("OptimizeAddPrefix", task_id, err);
  if (Prefix.empty()) {
    return LoadFail(task_id, fmt::format("[OptimizeAddPrefix.DecodeAndCheckConf] CheckConf false, Prefix:[{}]", Prefix));
  }
  return Error();
}

Result<Value> OptimizeAddPrefix::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                            const Value& input, const cm::ContextMap& context_map) const {
  if (!input.is_string()) {
    std::string msg = "[optimize:add_prefix] 添加前缀失败，字段值不是字符串类型";
    client::OptimizeLog().Error(msg, RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}}));
    return Result<Value>(input, Error::Msg(msg));
  }
  return Value(fmt::format("{}{}", Prefix, input.get_ref<const std::string&>()));
}

// ---- replace_str

Error OptimizeReplaceStr::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("old_str", &OldStr).Field("new_str", &NewStr).Field("index", &Index);
  if (Error err = d.Finish()) return DecodeFail("OptimizeReplaceStr", task_id, err);
  if (OldStr.empty()) {
    return LoadFail(task_id, fmt::format("[OptimizeReplaceStr.DecodeAndCheckConf] CheckConf false, OldStr:[{}]", OldStr));
  }
  return Error();
}

Result<Value> OptimizeReplaceStr::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                             const Value& input, const cm::ContextMap& context_map) const {
  if (!input.is_string()) {
    std::string msg = "[optimize:replace_str] 字符串替换失败，字段值不是字符串类型";
    client::OptimizeLog().Error(msg, RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}}));
    return Result<Value>(input, Error::Msg(msg));
  }
  return Value(
      utils::strings::ReplaceN(input.get_ref<const std::string&>(), OldStr, NewStr, Index));
}

// ---- regex

Error OptimizeRegex::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("represent", &Represent);
  if (Error err = d.Finish()) return DecodeFail("OptimizeRegex", task_id, err);
  if (Represent.empty()) {
    return LoadFail(task_id, fmt::format("[OptimizeRegex.DecodeAndCheckConf] CheckConf false, Represent:[{}]", Represent));
  }
  return Error();
}

Result<Value> OptimizeRegex::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                        const Value& input, const cm::ContextMap& context_map) const {
  auto re = MustCompile(Represent);
  if (!input.is_string()) {
    client::OptimizeLog().Error("[optimize:regex] 正则提取失败，字段值不是字符串类型",
                                RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}}));
    return Result<Value>(input, Error::Fmt("[optimize:regex] 正则提取失败，表达式：[{}]，字段值不是字符串类型", Represent));
  }
  const std::string& text = input.get_ref<const std::string&>();
  re2::StringPiece match;
  if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    client::OptimizeLog().Error(
        "[optimize:regexg] 正则提取失败，没有匹配的字符串",
        RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}, {"represent", Represent}}));
    return Result<Value>(input, Error::Fmt("[optimize:regexg] 正则提取失败，表达式：[{}]，没有匹配的字符串", Represent));
  }
  return Value(std::string(match.data(), match.size()));
}

// ---- regex_sub_string

Error OptimizeRegexSubString::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("represent", &Represent);
  if (Error err = d.Finish()) return DecodeFail("OptimizeRegexSubString", task_id, err);
  if (Represent.empty()) {
    return LoadFail(task_id,
                    fmt::format("[OptimizeRegexSubString.DecodeAndCheckConf] CheckConf false, Represent:[{}]", Represent));
  }
  return Error();
}

Result<Value> OptimizeRegexSubString::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                                 const Value& input, const cm::ContextMap& context_map) const {
  auto re = MustCompile(Represent);
  if (!input.is_string()) {
    client::OptimizeLog().Error("[optimize:regex_sub_string] 正则提取失败，字段值不是字符串类型",
                                RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}}));
    return Result<Value>(input, Error::Fmt("[optimize:regex_sub_string] 正则提取失败，表达式：[{}]，字段值不是字符串类型", Represent));
  }
  const std::string& text = input.get_ref<const std::string&>();
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
    client::OptimizeLog().Error(
        "[optimize:regex_sub_string] 正则提取失败，没有匹配的字符串",
        RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}, {"represent", Represent}}));
    return Result<Value>(input, Error::Fmt("[optimize:regex_sub_string] 正则提取失败，表达式：[{}]，没有匹配的字符串", Represent));
  }
  const re2::StringPiece& last = sub.back();  // an unset group is empty
  return Value(last.data() == nullptr ? std::string() : std::string(last.data(), last.size()));
}

// ---- converter

Error OptimizeConvert::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("field_type", &FieldType);
  if (Error err = d.Finish()) return DecodeFail("OptimizeConvert", task_id, err);
  if (FieldType.empty()) {
    return LoadFail(task_id, fmt::format("[OptimizeConvert.DecodeAndCheckConf] CheckConf false, FieldType:[{}]", FieldType));
  }
  return Error();
}

Result<Value> OptimizeConvert::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                          const Value& input, const cm::ContextMap& context_map) const {
  Value value = input;
  if (input.is_string()) {
    const std::string& text = input.get_ref<const std::string&>();
    if (text != "0") {
      size_t first = text.find_first_not_of('0');
      value = first == std::string::npos ? std::string() : text.substr(first);
    }
  }
  auto converted = utils::convert::ToInterface(value, FieldType);
  if (converted.err) {
    client::OptimizeLog().Error(
        fmt::format("[optimize:convert] 类型转换失败，错误信息：[{}]", converted.err.message()),
        RunFields(context_map, {{"fieldName", field_name}, {"fieldType", FieldType}, {"inputValue", value}}));
    return Result<Value>(converted.value,
                         Error::Fmt("[optimize:convert] 类型转换失败，字段类型：[{}]，错误信息：[{}]", FieldType,
                                    converted.err.message()));
  }
  return converted.value;
}

// ---- short_magnet

Error OptimizeShortMagnet::DecodeAndCheck(const Value&, int64_t) { return Error(); }

Result<Value> OptimizeShortMagnet::DoOptimize(const utils::ContextPtr&, const std::string&,
                                              const Value& input, const cm::ContextMap&) const {
  constexpr size_t kShortLength = 60;  // "magnet:?xt=urn:btih:" and a 40-digit hash
  constexpr size_t kCutFrom = 66;
  if (!input.is_string()) return input;
  const std::string& text = input.get_ref<const std::string&>();
  if (text.find("magnet:?xt") == std::string::npos || text.size() < kCutFrom) return input;
  return Value(text.substr(0, kShortLength));
}

// ---- factory

Result<OptimizeServicePtr> GetService(std::string_view optimize_tag, const Value& conf, int64_t task_id) {
  using Factory = std::function<OptimizeServicePtr()>;
  static const auto* shared_short_magnet = new OptimizeServicePtr(std::make_shared<OptimizeShortMagnet>());
  static const auto* table = new std::map<std::string, Factory, std::less<>>{
      {kAddPrefix, [] { return std::make_shared<OptimizeAddPrefix>(); }},
      {kReplaceStr, [] { return std::make_shared<OptimizeReplaceStr>(); }},
      {kRegex, [] { return std::make_shared<OptimizeRegex>(); }},
      {kRegexSubString, [] { return std::make_shared<OptimizeRegexSubString>(); }},
      {kConverter, [] { return std::make_shared<OptimizeConvert>(); }},
      {kShortMagnet, [] { return *shared_short_magnet; }},
  };
  auto it = table->find(optimize_tag);
  if (it == table->end()) {
    return Error::Fmt("data_optimize.GetService error, optimizeTag:[{}] not configed", optimize_tag);
  }
  OptimizeServicePtr service = it->second();
  Error err = service->DecodeAndCheck(conf, task_id);
  return Result<OptimizeServicePtr>(std::move(service), std::move(err));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize

/*
 * Turns the optimizer maps of a field into objects that each rewrite one extracted value.
 * GetService picks the type by its tag and has DecodeAndCheck copy the settings into the object's
 * public fields; DoOptimize later reads those fields without changing them, so one configured
 * object can serve many values. DecodeAndCheck therefore has to come first, or DoOptimize would
 * work on empty settings. Failures come back as an error Result that still carries a value, while
 * the two regular expression types can also throw.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/optimizers.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>

#include "client/log.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/convert/convert.h"
#include "utils/decode/decoder.h"
#include "utils/strings/strings.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize {

namespace cm = utils::context_map;

namespace {

constexpr DecodeReturns kLoggedLine = DecodeReturns::kLoggedLine;

// Context fields come first and the caller's own after them, so the log lines of the different
// optimizers share one layout.
client::Fields RunFields(const cm::ContextMap& context_map, client::Fields extra) {
  client::Fields fields = ContextLogFields(context_map);
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Compiled on every run, as the pattern may differ per definition and runs are cheap next to a
// page evaluation. An uncompilable pattern is a definition fault that no retry can mend.
std::unique_ptr<RE2> MustCompile(const std::string& pattern) {
  RE2::Options opts;
  // RE2 would otherwise also write the compile failure to its own log; here it travels only in the
  // exception.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  // RE2 does not throw on a bad pattern: it leaves an object whose ok() is false, which has to be
  // tested before Match is used.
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
  if (Error err = FinishDecode(d, "OptimizeAddPrefix.DecodeAndCheckConf", task_id, kLoggedLine)) return err;
  // An empty prefix would hand every text back unchanged, so it is refused here instead of running
  // to no effect.
  if (Prefix.empty()) {
    return ConfCheckFail(fmt::format("[OptimizeAddPrefix.DecodeAndCheckConf] CheckConf false, Prefix:[{}]", Prefix), task_id);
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
  // The prefix is a format argument, so braces in it or in the text are copied as they are. Prefix
  // "img/" turns "a.png" into "img/a.png"; a text that already starts with the prefix gets it a
  // second time.
  return Value(fmt::format("{}{}", Prefix, input.get_ref<const std::string&>()));
}

// ---- replace_str

Error OptimizeReplaceStr::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("old_str", &OldStr).Field("new_str", &NewStr).Field("index", &Index);
  if (Error err = FinishDecode(d, "OptimizeReplaceStr.DecodeAndCheckConf", task_id, kLoggedLine)) return err;
  // Only OldStr is required. An empty NewStr is accepted and deletes the matches; an Index of 0 is
  // accepted too.
  if (OldStr.empty()) {
    return ConfCheckFail(fmt::format("[OptimizeReplaceStr.DecodeAndCheckConf] CheckConf false, OldStr:[{}]", OldStr), task_id);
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
  // With OldStr "-" and NewStr "+", the text "a-b-c" becomes "a+b-c" for Index 1 and "a+b+c" for
  // Index -1.
  return Value(
      utils::strings::ReplaceN(input.get_ref<const std::string&>(), OldStr, NewStr, Index));
}

// ---- regex

Error OptimizeRegex::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("represent", &Represent);
  if (Error err = FinishDecode(d, "OptimizeRegex.DecodeAndCheckConf", task_id, kLoggedLine)) return err;
  // Only emptiness is tested here; the syntax of the pattern is first tested when DoOptimize
  // compiles it.
  if (Represent.empty()) {
    return ConfCheckFail(fmt::format("[OptimizeRegex.DecodeAndCheckConf] CheckConf false, Represent:[{}]", Represent), task_id);
  }
  return Error();
}

Result<Value> OptimizeRegex::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                        const Value& input, const cm::ContextMap& context_map) const {
  // Compiling comes before the type test, so a bad pattern throws whatever the input is, even a
  // number or null.
  auto re = MustCompile(Represent);
  if (!input.is_string()) {
    client::OptimizeLog().Error("[optimize:regex] 正则提取失败，字段值不是字符串类型",
                                RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}}));
    return Result<Value>(input, Error::Fmt("[optimize:regex] 正则提取失败，表达式：[{}]，字段值不是字符串类型", Represent));
  }
  const std::string& text = input.get_ref<const std::string&>();
  re2::StringPiece match;
  // UNANCHORED lets the match start anywhere, and asking for one submatch fills only slot 0, the
  // whole match. Pattern "\d+" on "vol 12 of 30" gives "12". A pattern that can match nothing,
  // such as "\d*", succeeds on "vol" with an empty text and does not reach the error branch.
  if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    client::OptimizeLog().Error(
        "[optimize:regexg] 正则提取失败，没有匹配的字符串",
        RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}, {"represent", Represent}}));
    return Result<Value>(input, Error::Fmt("[optimize:regexg] 正则提取失败，表达式：[{}]，没有匹配的字符串", Represent));
  }
  // `match` only points into the text owned by `input`, so the bytes are copied out before
  // returning.
  return Value(std::string(match.data(), match.size()));
}

// ---- regex_sub_string

Error OptimizeRegexSubString::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("represent", &Represent);
  if (Error err = FinishDecode(d, "OptimizeRegexSubString.DecodeAndCheckConf", task_id, kLoggedLine)) return err;
  if (Represent.empty()) {
    return ConfCheckFail(fmt::format("[OptimizeRegexSubString.DecodeAndCheckConf] CheckConf false, Represent:[{}]", Represent), task_id);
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
  // One slot more than there are groups, because slot 0 holds the whole match. Match is told the
  // same count; a larger one would write past the vector. A pattern without groups leaves a single
  // slot, so the last slot is then the whole match.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
    client::OptimizeLog().Error(
        "[optimize:regex_sub_string] 正则提取失败，没有匹配的字符串",
        RunFields(context_map, {{"fieldName", field_name}, {"inputValue", input}, {"represent", Represent}}));
    return Result<Value>(input, Error::Fmt("[optimize:regex_sub_string] 正则提取失败，表达式：[{}]，没有匹配的字符串", Represent));
  }
  // Groups are numbered by their opening parenthesis: "(\d+)x(\d+)" on "size 640x480" fills the
  // slots with "640x480", "640" and "480", and "480" is returned. With "(a)|(b)" on "a", group 2
  // takes no part, and the result is an empty text that still counts as success.
  const re2::StringPiece& last = sub.back();  // an unset group is empty
  return Value(last.data() == nullptr ? std::string() : std::string(last.data(), last.size()));
}

// ---- converter

Error OptimizeConvert::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("field_type", &FieldType);
  if (Error err = FinishDecode(d, "OptimizeConvert.DecodeAndCheckConf", task_id, kLoggedLine)) return err;
  if (FieldType.empty()) {
    return ConfCheckFail(fmt::format("[OptimizeConvert.DecodeAndCheckConf] CheckConf false, FieldType:[{}]", FieldType), task_id);
  }
  return Error();
}

Result<Value> OptimizeConvert::DoOptimize(const utils::ContextPtr&, const std::string& field_name,
                                          const Value& input, const cm::ContextMap& context_map) const {
  Value value = input;
  // Only text loses leading zeros; other kinds of value go to the conversion as they came.
  if (input.is_string()) {
    const std::string& text = input.get_ref<const std::string&>();
    // "0" is exempt because stripping it would leave nothing to convert. "007" becomes "7", "0.5"
    // becomes ".5", and "-07" stays whole because its first character is not a zero.
    if (text != "0") {
      size_t first = text.find_first_not_of('0');
      // npos means there is no character other than zeros; it must not reach substr, which throws
      // when the start lies past the end.
      value = first == std::string::npos ? std::string() : text.substr(first);
    }
  }
  auto converted = utils::convert::ToInterface(value, FieldType);
  if (converted.err) {
    // The log shows the value after stripping, as the conversion received it, and the Result
    // carries the converter's own value beside the error.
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
  // Unlike the prefix, replace and regex types, this one passes a value that is not text through
  // without an error or a log line.
  if (!input.is_string()) return input;
  const std::string& text = input.get_ref<const std::string&>();
  // A magnet text of 65 bytes is returned whole, while one of 66 loses its last 6; what goes is
  // whatever follows the hash, such as further "&" parameters.
  if (text.find("magnet:?xt") == std::string::npos || text.size() < kCutFrom) return input;
  return Value(text.substr(0, kShortLength));
}

// ---- factory

Result<OptimizeServicePtr> GetService(std::string_view optimize_tag, const Value& conf, int64_t task_id) {
  // The short-magnet optimizer has no configuration: every lookup shares one.
  static const auto* shared_short_magnet = new OptimizeServicePtr(std::make_shared<OptimizeShortMagnet>());
  // Built once, on the first call. The other factories make a new object per lookup because
  // DecodeAndCheck writes settings into it, and a shared one would mix the settings of different
  // fields. The short-magnet type has no fields, so sharing cannot do that.
  static const Family<OptimizeService> kFamily(
      "data_optimize", "optimizeTag",
      {
          {kAddPrefix, [] { return std::make_shared<OptimizeAddPrefix>(); }},
          {kReplaceStr, [] { return std::make_shared<OptimizeReplaceStr>(); }},
          {kRegex, [] { return std::make_shared<OptimizeRegex>(); }},
          {kRegexSubString, [] { return std::make_shared<OptimizeRegexSubString>(); }},
          {kConverter, [] { return std::make_shared<OptimizeConvert>(); }},
          {kShortMagnet, [] { return *shared_short_magnet; }},
      });
  return kFamily.GetService(optimize_tag, conf, task_id);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize

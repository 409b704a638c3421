/*
 * Takes one value from a page expression to its final form and holds the helpers the extraction
 * components share. At load, a rule is decoded, tested for a selector, and its plugin settings are
 * tried out with their errors gathered. At run time a component evaluates the selector, sends the
 * result through RunValuePipeline, and then stores it or offers it as a sub-task. Plugins are
 * requested through GetService for each use, so this code keeps no plugin state between values.
 */
#include "spider_engine/chrome_action/component/data_exact/impl/value_pipeline.h"

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/data_optimize.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/convert/convert.h"
#include "utils/decode/key_audit.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace optimize = plugin::data_optimize;
namespace value_check = plugin::value_check;
namespace file_download = plugin::file_download;

void FieldConf::Decode(Decoder& d) {
  d.Field("sel_key", &SelKey)
      .Field("check_key", &CheckKey)
      .Field("field_name", &FieldName)
      .Field("value_checks", &ValueChecks)
      .Field("optimizers", &Optimizers)
      .Field("sub_task", &SubTask)
      .Field("file_download", &FileDownload);
  // The path is kept because the later checks have no decoder; they use it to say which rule an
  // error or a recorded key belongs to.
  Path = d.path();
}

Error CheckSelKey(const FieldConf& f, std::string_view where, int64_t task_id) {
  if (!f.SelKey.empty()) return Error();
  // The path and its trailing space appear only for nested rules, for example "properties[1]
  // SelKey:[]" against plain "SelKey:[]".
  return ConfCheckFail(fmt::format("[{}.DecodeAndCheckConf] CheckConf false, {}SelKey:[], fieldName:[{}]",
                                   where, f.Path.empty() ? "" : f.Path + " ", f.FieldName),
                       task_id);
}

void CheckFieldNodes(const FieldConf& f, std::string_view prefix, int64_t task_id,
                     std::vector<Error>* errs) {
  // Each entry adds at most one error and the loop moves on, so a single load reports the faults
  // of all entries.
  for (size_t i = 0; i < f.ValueChecks.size(); ++i) {
    const ValueMap& m = f.ValueChecks[i];
    // The scope object lives until the end of this iteration, so the GetService call below runs
    // inside it too.
    KeyAudit::Scope scope(JoinKeyPath(f.Path, fmt::format("value_checks[{}]", i)));
    KeyAudit::Record("", Value(m), {"value_check"});
    auto it = m.find("value_check");
    if (it == m.end()) {
      errs->push_back(
          Error::Fmt("{} key:[value_check] not exist, fieldName:[{}]", prefix, f.FieldName));
      continue;
    }
    if (!it->second.is_string()) {
      errs->push_back(Error::Fmt("{} key:[value_check] value not type string, fieldName:[{}]",
                                 prefix, f.FieldName));
      continue;
    }
    // get_ref throws on a value of another type, so the string test above has to come first.
    const auto& tag = it->second.get_ref<const std::string&>();
    if (tag.empty()) {
      errs->push_back(
          Error::Fmt("{} key:[value_check] value is empty, fieldName:[{}]", prefix, f.FieldName));
      continue;
    }
    // Only the error matters here; the service itself is dropped, and RunValuePipeline requests
    // its own.
    if (auto s = value_check::GetService(tag, Value(m), task_id); s.err) errs->push_back(s.err);
  }
  for (size_t i = 0; i < f.Optimizers.size(); ++i) {
    const ValueMap& m = f.Optimizers[i];
    KeyAudit::Scope scope(JoinKeyPath(f.Path, fmt::format("optimizers[{}]", i)));
    KeyAudit::Record("", Value(m), {"optimizer"});
    auto it = m.find("optimizer");
    if (it == m.end()) {
      errs->push_back(Error::Fmt("key[optimizer] not configed, fieldName:[{}]", f.FieldName));
      continue;
    }
    if (!it->second.is_string()) {
      errs->push_back(Error::Fmt("key optimizer:[{}] value not string, fieldName:[{}]",
                                 FormatV(it->second), f.FieldName));
      continue;
    }
    const auto& tag = it->second.get_ref<const std::string&>();
    if (tag.empty()) {
      errs->push_back(
          Error::Fmt("key optimizer:[{}] value is empty, fieldName:[{}]", tag, f.FieldName));
      continue;
    }
    if (auto s = optimize::GetService(tag, Value(m), task_id); s.err) errs->push_back(s.err);
  }
  // An empty map means the rule has no download, so there is nothing to check.
  if (!f.FileDownload.empty()) {
    KeyAudit::Scope scope(JoinKeyPath(f.Path, "file_download"));
    file_download::FileDownload fd;
    if (Error err = fd.DecodeAndCheck(Value(f.FileDownload), task_id)) errs->push_back(err);
  }
}

// Copies the text between markers and puts the digits in place of each marker. With index 2,
// "a[$index].b[$index]" becomes "a[2].b[2]". The match is plain text without a word boundary, so
// "$indexes" becomes "2es".
std::string ReplaceIndex(std::string_view text, int64_t index) {
  static constexpr std::string_view kMark = "$index";
  std::string digits = std::to_string(index);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(kMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += digits;
    pos = hit + kMark.size();
  }
  // Appends what follows the last marker, or the whole text if there was none.
  out.append(text.substr(pos));
  return out;
}

namespace {

// Page numbers are doubles, as everywhere else a number comes from a page or a definition.
void NumbersToFloat(Value& v) {
  // This test is true for signed and unsigned integers alike. The conversion is exact up to 2^53;
  // beyond that, neighbouring integers can become the same double.
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    // Iterating an object visits its values, so numbers are converted at every depth of lists and
    // maps while keys stay as they are.
    for (auto& item : v) NumbersToFloat(item);
  }
}

}  // namespace

Result<Value> EvaluateAny(browser::BrowserTab& tab, const std::string& expression) {
  auto r = browser::EvaluateRemote(tab, expression);
  if (r.err) return r.err;
  // Undefined is answered before decoding, since such a result carries no value to decode.
  if (r.value.value("type", "") == "undefined") return Value();
  Value out;
  if (Error err = browser::DecodeRemote(r.value, &out)) return err;
  NumbersToFloat(out);
  return out;
}

// Strings are written without quotes and containers recursively, so {"a":["x",null],"b":true}
// gives "map[a:[x <nil>] b:true]". The text is meant for messages and cannot be parsed back
// reliably.
std::string FormatV(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_float:
      return FormatFloat(v.get<double>());
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + FormatV(v[i]);
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + FormatV(item);
        first = false;
      }
      return out + "]";
    }
    // Binary and discarded values, the remaining JSON kinds, end up here.
    default:
      return v.dump();
  }
}

void LogError(const cm::ContextMap& context_map, const std::string& msg) {
  client::Default().Error(msg, ContextLogFields(context_map));
}

void LogFieldNotExist(const cm::ContextMap& context_map, std::string_view table,
                      std::string_view field) {
  client::Fields fields = ContextLogFields(context_map);
  fields.emplace_back("table", table);
  fields.emplace_back("field", field);
  client::FieldNotExistLog().Warn("field not exist", fields);
}

namespace {

// A missing key gives an empty tag instead of an error, which leaves the verdict to GetService.
std::string TagOf(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : utils::convert::ToAny<std::string>(it->second);
}

}  // namespace

Result<std::optional<Value>> RunValuePipeline(const utils::ContextPtr& ctx, const FieldConf& f,
                                              const Value& raw, const ValueLabels& labels,
                                              result::DataExactResult* exact_result,
                                              const cm::ContextMap& context_map) {
  const int64_t task_id = cm::GetTaskId(context_map);
  if (!f.ValueChecks.empty()) {
    // The text is made once and shared by the checks, which therefore see the value as the page
    // gave it, before any optimizer changes it.
    const std::string text = utils::convert::ToAny<std::string>(raw);
    for (const auto& m : f.ValueChecks) {
      std::string tag = TagOf(m, "value_check");
      auto checker = value_check::GetService(tag, Value(m), task_id);
      if (checker.err) return checker.err;
      auto hit = checker.value->DoValueCheck(ctx, context_map, f.FieldName, text);
      // The hit is recorded before the error is tested, so a check that reports both still shows
      // up in the statistics when it ends the action.
      if (hit.value)
        exact_result->PutValueCheckField(tag, labels.table, labels.module, labels.label);
      if (hit.err) return hit.err;
    }
  }
  // Optimizers form a chain in configuration order, each receiving the previous one's output, so
  // reordering them can change the result. Without optimizers the raw value comes back unchanged.
  Value value = raw;
  for (const auto& m : f.Optimizers) {
    std::string tag = TagOf(m, "optimizer");
    auto optimizer = optimize::GetService(tag, Value(m), task_id);
    // An optimizer that cannot be obtained is an error for the caller, unlike one that fails on
    // the value, which is recorded below and gives an empty optional.
    if (optimizer.err) return optimizer.err;
    auto out = optimizer.value->DoOptimize(ctx, f.FieldName, value, context_map);
    if (out.err) {
      exact_result->PutOptimizeErrField(tag, labels.table, labels.module, labels.label,
                                        out.err.message());
      return std::optional<Value>();
    }
    value = std::move(out.value);
  }
  return std::optional<Value>(std::move(value));
}

void OfferSubTask(const model::conf::SubTaskConf& st, const Value& value,
                  const cm::ContextMap& context_map, result::SubTaskDeqResult* deq,
                  std::vector<result::SubTaskResult>* results) {
  // The value is passed on as text, so the sub-task receives the same conversion that the value
  // checks use.
  deq->PutSubTask(st.TaskId, utils::convert::ToAny<std::string>(value), st.LimitNum,
                  st.UseParentCookie, context_map, results);
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl

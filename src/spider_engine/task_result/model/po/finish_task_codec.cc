/*
 * Turns a finished-run record into CBOR bytes and back, by way of a Value object keyed by field
 * name. Encoding goes through the Put helpers, which drop zero values and hand list items to the
 * Obj overload of their type. Decoding parses the bytes, then a Reader fetches the same keys
 * through its Item overloads and keeps the first problem it meets, which fails the whole record.
 * The two directions are tied together only by the key texts, so a field added, renamed or retyped
 * on one side has to change on the other as well.
 */
#include "spider_engine/task_result/model/po/finish_task_codec.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::po {
namespace {

using vo::ChartLine;
using vo::ChartLinePtr;
using vo::Line;

// ---- writing: zero values are left out ----

void PutText(Value& obj, const char* key, const std::string& text) {
  // For a key left out here Reader::Text leaves its target untouched, so the round trip ends in ""
  // again.
  if (!text.empty()) obj[key] = text;
}

template <typename N>
void PutInt(Value& obj, const char* key, N n) {
  // Widened to int64_t so that integers of different widths take one form; Reader::Int checks the
  // range again on the way back to the field's own type.
  if (n != 0) obj[key] = static_cast<int64_t>(n);
}

// Each Obj overload writes one kind of list item. An item with no field set still gives {}, so the
// list keeps its length and the order of its items.
Value Obj(const vo::TableFieldNotExistLog& log) {
  Value o = Value::object();
  PutText(o, "Table", log.Table);
  PutText(o, "Fields", log.Fields);
  return o;
}
Value Obj(const vo::CheckerField& log) {
  Value o = Value::object();
  PutText(o, "Checker", log.Checker);
  PutText(o, "Fields", log.Fields);
  return o;
}
Value Obj(const vo::OptimizeErrField& log) {
  Value o = Value::object();
  PutText(o, "TagField", log.TagField);
  PutText(o, "Msg", log.Msg);
  return o;
}
Value Obj(const vo::FailedStoreId& log) {
  Value o = Value::object();
  PutText(o, "TableName", log.TableName);
  PutText(o, "FailedCreateIds", log.FailedCreateIds);
  PutText(o, "FailedUpdateIds", log.FailedUpdateIds);
  PutText(o, "Errors", log.Errors);
  return o;
}
Value Obj(const utils::errors::SpiderError& err) {
  Value o = Value::object();
  PutInt(o, "TaskId", err.TaskId);
  PutInt(o, "Depth", err.Depth);
  PutText(o, "BizId", err.BizId);
  PutText(o, "ErrMsg", err.ErrMsg);
  return o;
}
// Plain texts go in as they are, empty ones included, since leaving one out would shift the items
// after it.
Value Obj(const std::string& text) { return text; }

// Declared ahead of its body because the two call each other: the log overloads below use PutList
// for their inner lists, and PutList uses Obj for the items.
template <typename T>
void PutList(Value& obj, const char* key, const std::vector<T>& list);

Value Obj(const vo::FieldNotExistLog& log) {
  Value o = Value::object();
  PutText(o, "TaskTag", log.TaskTag);
  PutList(o, "TableFields", log.TableFields);
  return o;
}
Value Obj(const vo::ValueCheckLog& log) {
  Value o = Value::object();
  PutText(o, "TaskTag", log.TaskTag);
  PutList(o, "CheckerResults", log.CheckerResults);
  return o;
}
Value Obj(const vo::OptimizeErrLog& log) {
  Value o = Value::object();
  PutText(o, "Title", log.Title);
  PutList(o, "TagFields", log.TagFields);
  return o;
}

// Every Obj overload has to stand above this body. The element types live in other namespaces, so
// argument-dependent lookup does not reach this unnamed one, and an overload added further down
// would not be found.
template <typename T>
void PutList(Value& obj, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  Value out = Value::array();
  for (const T& item : list) out.push_back(Obj(item));
  obj[key] = std::move(out);
}

// A chart that exists is written even when it is empty, so it reads back as existing.
template <typename N>
void PutChart(Value& obj, const char* key, const ChartLinePtr<N>& chart) {
  if (!chart) return;
  Value c = Value::object();
  // An empty chart becomes {}, from which Reader::Chart makes an empty ChartLine; a null pointer
  // writes no key and stays null.
  if (!chart->Series.empty()) {
    Value series = Value::array();
    for (const Line<N>& line : chart->Series) {
      Value l = Value::object();
      PutText(l, "Name", line.Name);
      PutText(l, "ChartType", line.ChartType);
      if (!line.Data.empty()) {
        Value data = Value::array();
        // Numbers in a list are written even when they are 0, unlike single fields, because the
        // position carries meaning: {0, 4} without its 0 would move the 4 to the first label.
        for (N n : line.Data) data.push_back(static_cast<int64_t>(n));
        l["Data"] = std::move(data);
      }
      series.push_back(std::move(l));
    }
    c["Series"] = std::move(series);
  }
  if (!chart->Labels.empty()) c["Labels"] = chart->Labels;
  obj[key] = std::move(c);
}

// ---- reading: a missing field keeps its zero value; a field of the wrong kind fails ----

class Reader {
 public:
  // The first problem met, named by the path of the field.
  std::optional<std::string> problem;

  // A null value is treated like a missing key, so the caller's target keeps what it held. The
  // pointer reaches into obj and is good only while obj lives unchanged.
  const Value* Field(const Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Later problems are ignored, so the message names the earliest one. Reading the other fields
  // goes on after a failure; only List stops early.
  void Fail(const std::string& path, const char* want) {
    if (!problem) problem = path + " is not " + want;
  }

  bool ReadObj(const Value& v, const std::string& path) {
    if (!v.is_object()) Fail(path, "an object");
    return v.is_object();
  }

  void Text(const Value& obj, const char* key, std::string& out, const std::string& path) {
    const Value* v = Field(obj, key);
    if (!v) return;
    // The kind is checked first because get throws on a mismatch; this way it becomes a problem
    // that the decoder returns as an error.
    if (!v->is_string()) return Fail(path + "." + key, "text");
    out = v->get<std::string>();
  }

  // The parser gives non-negative numbers as unsigned and negative ones as signed, hence two
  // branches. The unsigned one comes first because is_number_integer is true for both kinds, and a
  // value above the int64_t range would wrap in get<int64_t>.
  template <typename N>
  void Int(const Value& v, N& out, const std::string& path) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      // For an int32_t target the limit is 2147483647, so 3000000000 fails as "not in range"
      // instead of being cut to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<N>::max())) return Fail(path, "in range");
      out = static_cast<N>(u);
      return;
    }
    if (!v.is_number_integer()) return Fail(path, "an integer");
    int64_t i = v.get<int64_t>();
    // For int32_t a stored -3000000000 is refused here; for int64_t neither test can be true.
    if (i < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<N>::max())) {
      return Fail(path, "in range");
    }
    out = static_cast<N>(i);
  }

  template <typename N>
  void Int(const Value& obj, const char* key, N& out, const std::string& path) {
    // A missing key leaves out as it was, which gives the zero value only because the callers pass
    // freshly made targets.
    if (const Value* v = Field(obj, key)) Int(*v, out, path + "." + key);
  }

  void Bool(const Value& obj, const char* key, bool& out, const std::string& path) {
    const Value* v = Field(obj, key);
    if (!v) return;
    if (!v->is_boolean()) return Fail(path + "." + key, "a flag");
    out = v->get<bool>();
  }

  // The Item overloads mirror the Obj overloads key by key, and List picks one by element type. As
  // members they may stand in any order, so an overload can call List although it comes further
  // down.
  void Item(const Value& v, std::string& out, const std::string& path) {
    if (!v.is_string()) return Fail(path, "text");
    out = v.get<std::string>();
  }
  void Item(const Value& v, vo::TableFieldNotExistLog& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "Table", out.Table, path);
    Text(v, "Fields", out.Fields, path);
  }
  void Item(const Value& v, vo::CheckerField& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "Checker", out.Checker, path);
    Text(v, "Fields", out.Fields, path);
  }
  void Item(const Value& v, vo::OptimizeErrField& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "TagField", out.TagField, path);
    Text(v, "Msg", out.Msg, path);
  }
  void Item(const Value& v, vo::FailedStoreId& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "TableName", out.TableName, path);
    Text(v, "FailedCreateIds", out.FailedCreateIds, path);
    Text(v, "FailedUpdateIds", out.FailedUpdateIds, path);
    Text(v, "Errors", out.Errors, path);
  }
  void Item(const Value& v, utils::errors::SpiderError& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Int(v, "TaskId", out.TaskId, path);
    Int(v, "Depth", out.Depth, path);
    Text(v, "BizId", out.BizId, path);
    Text(v, "ErrMsg", out.ErrMsg, path);
  }
  void Item(const Value& v, vo::FieldNotExistLog& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "TaskTag", out.TaskTag, path);
    List(v, "TableFields", out.TableFields, path);
  }
  void Item(const Value& v, vo::ValueCheckLog& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "TaskTag", out.TaskTag, path);
    List(v, "CheckerResults", out.CheckerResults, path);
  }
  void Item(const Value& v, vo::OptimizeErrLog& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "Title", out.Title, path);
    List(v, "TagFields", out.TagFields, path);
  }
  template <typename N>
  void Item(const Value& v, Line<N>& out, const std::string& path) {
    if (!ReadObj(v, path)) return;
    Text(v, "Name", out.Name, path);
    Text(v, "ChartType", out.ChartType, path);
    List(v, "Data", out.Data, path);
  }
  // Chart values come through List, which calls Item for each element, so both number types need
  // an overload that passes on to the range-checked Int.
  void Item(const Value& v, int32_t& out, const std::string& path) { Int(v, out, path); }
  void Item(const Value& v, int64_t& out, const std::string& path) { Int(v, out, path); }

  template <typename T>
  void List(const Value& obj, const char* key, std::vector<T>& out, const std::string& path) {
    const Value* v = Field(obj, key);
    if (!v) return;
    std::string at = path + "." + key;
    if (!v->is_array()) return Fail(at, "a list");
    // Sized up front so that each item is read in place. After a problem the remaining items stay
    // at their defaults, which nobody sees because the record is dropped.
    out.resize(v->size());
    for (size_t i = 0; i < v->size() && !problem; ++i) {
      // The path grows on the way down: a text in the TaskId of the third error is reported as
      // "record.ErrLogs[2].TaskId is not an integer".
      Item((*v)[i], out[i], at + "[" + std::to_string(i) + "]");
    }
  }

  template <typename N>
  void Chart(const Value& obj, const char* key, ChartLinePtr<N>& out, const std::string& path) {
    const Value* v = Field(obj, key);
    if (!v) return;
    std::string at = path + "." + key;
    if (!ReadObj(*v, at)) return;
    out = std::make_shared<ChartLine<N>>();
    List(*v, "Series", out->Series, at);
    List(*v, "Labels", out->Labels, at);
  }
};

}  // namespace

std::string EncodeFinishTaskResult(const vo::FinishTaskResult& r) {
  Value o = Value::object();
  PutText(o, "Tag", r.Tag);
  PutText(o, "Title", r.Title);
  PutText(o, "Describe", r.Describe);
  // Counted in nanoseconds since the epoch, whatever the tick of the clock type. A start time at
  // the epoch itself gives 0 and is left out; the decoder starts from 0 and arrives at the epoch
  // again.
  PutInt(
      o, "StartTime",
      std::chrono::duration_cast<std::chrono::nanoseconds>(r.StartTime.time_since_epoch()).count());
  PutText(o, "StartTimeStr", r.StartTimeStr);
  PutInt(o, "TaskCount", r.TaskCount);
  PutInt(o, "FinishTaskCount", r.FinishTaskCount);
  PutText(o, "CostTime", r.CostTime);
  PutText(o, "State", r.State);
  PutInt(o, "StoppedTaskCount", r.StoppedTaskCount);

  PutChart(o, "NavigateErrBarChart", r.NavigateErrBarChart);
  PutList(o, "NavigateErrLogs", r.NavigateErrLogs);
  PutInt(o, "NavigateErrCount", r.NavigateErrCount);

  PutChart(o, "ValueCheckBarChart", r.ValueCheckBarChart);
  PutList(o, "ValueCheckLogs", r.ValueCheckLogs);
  PutInt(o, "ValueCheckCount", r.ValueCheckCount);

  PutInt(o, "ErrorTaskCount", r.ErrorTaskCount);
  PutList(o, "ErrLogs", r.ErrLogs);
  PutInt(o, "ErrCount", r.ErrCount);

  PutChart(o, "TableResultBarChart", r.TableResultBarChart);
  PutList(o, "FailedStoreIdLogs", r.FailedStoreIdLogs);
  PutInt(o, "FailedStoreCount", r.FailedStoreCount);

  PutChart(o, "FieldNotExistBarChart", r.FieldNotExistBarChart);
  PutList(o, "FieldNotExistLogs", r.FieldNotExistLogs);
  PutInt(o, "FieldNotExistCount", r.FieldNotExistCount);

  PutChart(o, "OptimizeErrBarChart", r.OptimizeErrBarChart);
  PutList(o, "OptimizeErrLogs", r.OptimizeErrLogs);
  PutInt(o, "OptimizeErrCount", r.OptimizeErrCount);

  if (r.HasAttachFile) o["HasAttachFile"] = true;
  // Set directly, because PutText would drop an empty name and it would read back as no name.
  if (r.AttachFullName) o["AttachFullName"] = *r.AttachFullName;

  std::vector<uint8_t> bytes = Value::to_cbor(o);
  // The string is built from a range, so zero bytes inside the CBOR data do not cut it short.
  return std::string(bytes.begin(), bytes.end());
}

Result<vo::FinishTaskResult> DecodeFinishTaskResult(std::string_view bytes) {
  // Strict: bytes left over after the record are a fault too. No exceptions: a parse failure
  // gives a discarded value.
  Value o = Value::from_cbor(bytes.begin(), bytes.end(), true, false);
  if (o.is_discarded()) {
    return Error::Of(ErrorKind::kMalformed, "not a whole record (truncated or corrupt data)");
  }
  const std::string root = "record";
  Reader in;
  vo::FinishTaskResult r;
  // A top-level value of another kind, such as a list, leaves the problem "record is not an
  // object" and skips the fields. Keys that are not asked for below are ignored.
  if (in.ReadObj(o, root)) {
    in.Text(o, "Tag", r.Tag, root);
    in.Text(o, "Title", r.Title, root);
    in.Text(o, "Describe", r.Describe, root);
    int64_t startNs = 0;
    in.Int(o, "StartTime", startNs, root);
    // The cast goes to the tick of the clock type and drops whatever is finer than that tick.
    r.StartTime =
        utils::clock::WallTime(std::chrono::duration_cast<utils::clock::WallTime::duration>(
            std::chrono::nanoseconds(startNs)));
    in.Text(o, "StartTimeStr", r.StartTimeStr, root);
    in.Int(o, "TaskCount", r.TaskCount, root);
    in.Int(o, "FinishTaskCount", r.FinishTaskCount, root);
    in.Text(o, "CostTime", r.CostTime, root);
    in.Text(o, "State", r.State, root);
    in.Int(o, "StoppedTaskCount", r.StoppedTaskCount, root);

    in.Chart(o, "NavigateErrBarChart", r.NavigateErrBarChart, root);
    in.List(o, "NavigateErrLogs", r.NavigateErrLogs, root);
    in.Int(o, "NavigateErrCount", r.NavigateErrCount, root);

    in.Chart(o, "ValueCheckBarChart", r.ValueCheckBarChart, root);
    in.List(o, "ValueCheckLogs", r.ValueCheckLogs, root);
    in.Int(o, "ValueCheckCount", r.ValueCheckCount, root);

    in.Int(o, "ErrorTaskCount", r.ErrorTaskCount, root);
    in.List(o, "ErrLogs", r.ErrLogs, root);
    in.Int(o, "ErrCount", r.ErrCount, root);

    in.Chart(o, "TableResultBarChart", r.TableResultBarChart, root);
    in.List(o, "FailedStoreIdLogs", r.FailedStoreIdLogs, root);
    in.Int(o, "FailedStoreCount", r.FailedStoreCount, root);

    in.Chart(o, "FieldNotExistBarChart", r.FieldNotExistBarChart, root);
    in.List(o, "FieldNotExistLogs", r.FieldNotExistLogs, root);
    in.Int(o, "FieldNotExistCount", r.FieldNotExistCount, root);

    in.Chart(o, "OptimizeErrBarChart", r.OptimizeErrBarChart, root);
    in.List(o, "OptimizeErrLogs", r.OptimizeErrLogs, root);
    in.Int(o, "OptimizeErrCount", r.OptimizeErrCount, root);

    in.Bool(o, "HasAttachFile", r.HasAttachFile, root);
    // Read by hand because Text fills a plain string and could not tell a missing name from an
    // empty one. AttachFullName stays unset when the key is missing or null.
    if (auto it = o.find("AttachFullName"); it != o.end() && !it->is_null()) {
      if (it->is_string()) {
        r.AttachFullName = it->get<std::string>();
      } else {
        in.Fail(root + ".AttachFullName", "text");
      }
    }
  }
  // Checked once, after all fields: r may be partly filled by then and is given up as a whole.
  if (in.problem) return Error::Of(ErrorKind::kMalformed, "bad record: " + *in.problem);
  return r;
}

}  // namespace trawlmate::spider_engine::task_result::model::po
